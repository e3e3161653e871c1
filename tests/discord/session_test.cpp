#include "discord/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "discord/fixture.hpp"

namespace marzipan::discord {
namespace {

using testing::DiscordRecord;

TEST(SessionCreate, RefusesAuthorizationThatCannotBeAHeader) {
  for (const std::string good : {"Bot abc.DEF-123_x", "Bot ", "Bot \xC3\xA9"}) {
    EXPECT_TRUE(Session::create(good).ok()) << good;
  }
  const std::vector<std::string> bad_ones = {
      "Bot a\r\nX-Evil: 1", "Bot a\nb", std::string("Bot a\0b", 7),
      "Bot \x01",           "Bot \x7f", "Bot\ta"};
  for (const auto& bad : bad_ones) {
    const auto created = Session::create(bad);
    ASSERT_FALSE(created.ok()) << bad;
    EXPECT_EQ(created.error().find(bad), std::string::npos);  // the token stays out of it
  }
}

TEST_F(GatewayTest, EveryMessageReachesTheHandlerIncludingTheBotsOwn) {
  fake.set_user_id("1000");
  auto session = open_session();
  ASSERT_TRUE(fake.inject_message("55", "m.roll", "700"));
  ASSERT_TRUE(fake.inject_message("1000", "my own reply", "700"));
  ASSERT_TRUE(inbox.wait_for(2));
  auto messages = inbox.snapshot();
  std::sort(messages.begin(), messages.end(),
            [](const Message& a, const Message& b) { return a.author_id < b.author_id; });
  EXPECT_EQ(messages[0].author_id, "1000");
  EXPECT_EQ(messages[0].content, "my own reply");
  EXPECT_EQ(messages[1].author_id, "55");
  EXPECT_EQ(messages[1].content, "m.roll");
  EXPECT_EQ(messages[1].channel_id, "700");
}

TEST_F(GatewayTest, HandlersRunConcurrentlyAndAFaultEndsOnlyItsTask) {
  auto session = make_session();
  std::mutex mutex;
  std::condition_variable changed;
  bool second_seen = false;
  std::atomic<bool> first_waited_for_second{false};
  session->on_message_create([&](Session& s, const Message& m) {
    if (m.content == "first") {
      std::unique_lock lock(mutex);
      // Only a handler running beside this one can let it go on.
      first_waited_for_second = changed.wait_for(lock, 10s, [&] { return second_seen; });
      inbox.add(m);
    } else if (m.content == "second") {
      {
        std::lock_guard lock(mutex);
        second_seen = true;
      }
      changed.notify_all();
      inbox.add(m);
      throw std::runtime_error("a faulty handler");
    } else {
      EXPECT_EQ(s.own_user_id(), "1000");  // the session handed over is usable
      inbox.add(m);
    }
  });
  ASSERT_TRUE(session->open().ok());
  ASSERT_TRUE(fake.inject_message("5", "first", "9"));
  ASSERT_TRUE(fake.inject_message("5", "second", "9"));
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_TRUE(first_waited_for_second);
  ASSERT_TRUE(fake.inject_message("5", "third", "9"));
  EXPECT_TRUE(inbox.wait_for(3));
}

TEST_F(GatewayTest, RepliesFromAHandlerGoOutThroughTheSession) {
  auto session = make_session();
  session->on_message_create(
      [](Session& s, const Message& m) { s.send(m.channel_id, "pong: " + m.content); });
  ASSERT_TRUE(session->open().ok());
  ASSERT_TRUE(fake.inject_message("5", "ping", "31337"));
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 1; }));
  const auto post = fake.record().posts[0];
  EXPECT_EQ(post.target, "/api/v6/channels/31337/messages");
  EXPECT_THAT(post.body, ::testing::HasSubstr("\"pong: ping\""));
}

TEST(SessionThroughProxy, RealHostNamesReachTheFakeThroughTheTunnel) {
  testing::FakeDiscord fake;
  testing::ScopedEnv env;
  fake.aim(env);
  auto created = Session::create(test_authorization, Endpoints{}, fast_timings());
  ASSERT_TRUE(created.ok());
  auto& session = *created.value();
  ASSERT_TRUE(session.open().ok());
  session.send("42", "through the proxy");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 1; }));
  const auto r = fake.record();
  ASSERT_EQ(r.upgrades.size(), 1u);
  EXPECT_EQ(r.upgrades[0].host, "gateway.discord.gg");
  EXPECT_EQ(r.posts[0].host, "discord.com");
  const auto targets = fake.proxy_targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "discord.com:443"), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "gateway.discord.gg:443"), targets.end());
  session.close(1000);
  EXPECT_TRUE(fake.wait_until([](const DiscordRecord& now) {
    return std::find(now.close_codes.begin(), now.close_codes.end(), 1000) != now.close_codes.end();
  }));
}

TEST_F(GatewayTest, HandlerStillRunningAfterTheOwnerIsGoneFindsAStoppedClient) {
  std::mutex mutex;
  std::condition_variable changed;
  bool owner_gone = false;
  bool handler_done = false;
  auto session = make_session();
  session->on_message_create([&](Session& s, const Message& m) {
    inbox.add(m);
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return owner_gone; });
    s.send(m.channel_id, "too late");  // dropped, not a crash
    (void)s.own_user_id();
    handler_done = true;
    changed.notify_all();
  });
  ASSERT_TRUE(session->open().ok());
  ASSERT_TRUE(fake.inject_message("5", "slow", "9"));
  ASSERT_TRUE(inbox.wait_for(1));
  session.reset();
  std::unique_lock lock(mutex);
  owner_gone = true;
  changed.notify_all();
  EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return handler_done; }));
}

}  // namespace
}  // namespace marzipan::discord
