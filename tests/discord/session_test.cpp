#include "discord/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <mutex>
#include <stdexcept>

#include "discord/rest.hpp"

#include "discord/fixture.hpp"
#include "support/test_loop.hpp"

namespace marzipan::discord {
namespace {

using testing::DiscordRecord;

TEST(SessionCreate, RefusesAuthorizationThatCannotBeAHeader) {
  for (const std::string good : {"Bot abc.DEF-123_x", "Bot ", "Bot \xC3\xA9"}) {
    EXPECT_TRUE(Session::create(testing::test_executor(), good).ok()) << good;
  }
  const std::vector<std::string> bad_ones = {
      "Bot a\r\nX-Evil: 1", "Bot a\nb", std::string("Bot a\0b", 7),
      "Bot \x01",           "Bot \x7f", "Bot\ta"};
  for (const auto& bad : bad_ones) {
    const auto created = Session::create(testing::test_executor(), bad);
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
  Signal second_seen;
  std::atomic<bool> first_waited_for_second{false};
  ::testing::internal::CaptureStderr();
  session->on_message_create(every_message([&](Session& s, Message m) -> util::loop::Task<void> {
    if (m.content == "first") {
      // Only a handler running beside this one can let it go on.
      first_waited_for_second = co_await second_seen.wait();
      inbox.add(m);
    } else if (m.content == "second") {
      second_seen.give();
      inbox.add(m);
      throw std::runtime_error("a faulty handler");
    } else {
      EXPECT_EQ(s.own_user_id(), "1000");  // the session handed over is usable
      inbox.add(m);
    }
  }));
  ASSERT_TRUE(testing::run(session->open()).ok());
  ASSERT_TRUE(fake.inject_message("5", "first", "9"));
  ASSERT_TRUE(fake.inject_message("5", "second", "9"));
  const bool both = inbox.wait_for(2);
  ASSERT_TRUE(fake.inject_message("5", "third", "9"));
  const bool third = inbox.wait_for(3);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(both);
  EXPECT_TRUE(first_waited_for_second);
  EXPECT_TRUE(third);
  EXPECT_THAT(diagnostics, ::testing::HasSubstr("message handler: a faulty handler"));
}

TEST_F(GatewayTest, SlowHandlerDoesNotDelayAnotherMessagesReply) {
  auto session = make_session();
  Signal slow_may_end;
  session->on_message_create(every_message([&](Session& s, Message m) -> util::loop::Task<void> {
    if (m.content == "slow") {
      co_await slow_may_end.wait();
      s.send(m.channel_id, "slow done", "");
    } else {
      s.send(m.channel_id, "fast: " + m.content, "");
    }
  }));
  ASSERT_TRUE(testing::run(session->open()).ok());
  ASSERT_TRUE(fake.inject_message("5", "slow", "1"));
  ASSERT_TRUE(fake.inject_message("5", "quick", "2"));
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 1; }));
  slow_may_end.give();
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 2; }));
  const auto r = fake.record();
  EXPECT_EQ(r.posts[0].body, message_body("fast: quick"));
  EXPECT_EQ(r.posts[1].body, message_body("slow done"));
}

TEST_F(GatewayTest, TheHandlerSeesTheOwnIdAndANonCommandStartsNoTask) {
  fake.set_user_id("1000");
  auto session = make_session();
  std::atomic<int> read{0};
  std::atomic<int> started{0};
  auto answer = [&](Message m) -> util::loop::Task<void> {
    ++started;
    inbox.add(m);
    co_return;
  };
  session->on_message_create(
      [&](Session&, std::string_view own_id, Message m) -> std::optional<util::loop::Task<void>> {
        ++read;
        if (m.author_id == own_id || !m.content.starts_with("m.")) return std::nullopt;
        return answer(std::move(m));
      });
  ASSERT_TRUE(testing::run(session->open()).ok());
  ASSERT_TRUE(fake.inject_message("1000", "m.roll", "9"));  // the bot's own
  ASSERT_TRUE(fake.inject_message("5", "chatter", "9"));
  ASSERT_TRUE(fake.inject_message("5", "m.coin", "9"));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(read.load(), 3);  // messages are dispatched in order: the first two went before
  EXPECT_EQ(started.load(), 1);
  const auto messages = inbox.snapshot();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content, "m.coin");
}

TEST_F(GatewayTest, HandlersPastTheLimitAreDroppedWithADiagnostic) {
  Timings timings = fast_timings();
  timings.handler_tasks_limit = 2;
  auto session = make_session(timings);
  Signal may_end;
  std::atomic<int> ended{0};
  std::atomic<int> dispatched{0};
  auto answer = [&](Message m) -> util::loop::Task<void> {
    inbox.add(m);
    if (m.content != "later") co_await may_end.wait();
    ++ended;
  };
  session->on_message_create(
      [&](Session&, std::string_view, Message m) -> std::optional<util::loop::Task<void>> {
        ++dispatched;
        return answer(std::move(m));
      });
  ASSERT_TRUE(testing::run(session->open()).ok());
  ::testing::internal::CaptureStderr();
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(fake.inject_message("5", text, "9"));
  const bool two_running = inbox.wait_for(2) && eventually([&] { return dispatched == 3; });
  // The third is dropped at once; once the two ended, a message is handled again.
  may_end.give();
  const bool both_ended = eventually([&] { return ended == 2; });
  // Every handler has ended before the test's locals they use go.
  const bool later_handled = fake.inject_message("5", "later", "9") && inbox.wait_for(3) &&
                             eventually([&] { return ended == 3; });
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(two_running);
  ASSERT_TRUE(both_ended);
  ASSERT_TRUE(later_handled);
  std::vector<std::string> contents;
  for (const auto& m : inbox.snapshot()) contents.push_back(m.content);
  EXPECT_THAT(contents, ::testing::UnorderedElementsAre("one", "two", "later"));
  EXPECT_THAT(diagnostics, ::testing::HasSubstr("a message was dropped: 2 handlers are running"));
}

TEST_F(GatewayTest, CloseWithSendsAndHandlersInFlightEndsPromptly) {
  fake.set_post_delay(60s);
  auto session = make_session();
  Signal may_end;
  session->on_message_create(every_message([&](Session& s, Message m) -> util::loop::Task<void> {
    s.send(m.channel_id, "reply", "");
    co_await may_end.wait();
    s.send(m.channel_id, "too late", "");  // dropped, not a crash
  }));
  ASSERT_TRUE(testing::run(session->open()).ok());
  for (const char* channel : {"1", "2", "3"}) ASSERT_TRUE(fake.inject_message("5", "go", channel));
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts.size() == 3; }));
  const auto started = std::chrono::steady_clock::now();
  testing::run(session->close(1000));
  session.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(fake.wait_until([](const DiscordRecord& r) {
    return std::find(r.close_codes.begin(), r.close_codes.end(), 1000) != r.close_codes.end();
  }));
  may_end.give();
}

TEST_F(GatewayTest, RepliesFromAHandlerGoOutThroughTheSession) {
  auto session = make_session();
  session->on_message_create(every_message([](Session& s, Message m) -> util::loop::Task<void> {
    s.send(m.channel_id, "pong: " + m.content, "");
    co_return;
  }));
  ASSERT_TRUE(testing::run(session->open()).ok());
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
  auto created =
      Session::create(testing::test_executor(), test_authorization, Endpoints{}, fast_timings());
  ASSERT_TRUE(created.ok());
  auto& session = *created.value();
  ASSERT_TRUE(testing::run(session.open()).ok());
  session.send("42", "through the proxy", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 1; }));
  const auto r = fake.record();
  ASSERT_EQ(r.upgrades.size(), 1u);
  EXPECT_EQ(r.upgrades[0].host, "gateway.discord.gg");
  EXPECT_EQ(r.posts[0].host, "discord.com");
  const auto targets = fake.proxy_targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "discord.com:443"), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "gateway.discord.gg:443"), targets.end());
  testing::run(session.close(1000));
  EXPECT_TRUE(fake.wait_until([](const DiscordRecord& now) {
    return std::find(now.close_codes.begin(), now.close_codes.end(), 1000) != now.close_codes.end();
  }));
}

TEST_F(GatewayTest, HandlerStillRunningAfterTheOwnerIsGoneFindsAStoppedClient) {
  Signal owner_gone;
  std::atomic<bool> handler_done{false};
  auto session = make_session();
  session->on_message_create(every_message([&](Session& s, Message m) -> util::loop::Task<void> {
    inbox.add(m);
    co_await owner_gone.wait();
    s.send(m.channel_id, "too late", "");  // dropped, not a crash
    (void)s.own_user_id();
    handler_done = true;
  }));
  ASSERT_TRUE(testing::run(session->open()).ok());
  ASSERT_TRUE(fake.inject_message("5", "slow", "9"));
  ASSERT_TRUE(inbox.wait_for(1));
  session.reset();
  owner_gone.give();
  EXPECT_TRUE(eventually([&] { return handler_done.load(); }));
  EXPECT_TRUE(fake.record().posts.empty());
}

// The interaction a handler gets is its own: it reads it whole after later frames were read into
// the reader's memory (freed memory here would stop the sanitizer build).
TEST_F(GatewayTest, AnInteractionReadAfterLaterFramesIsWhole) {
  Signal read_now;
  std::mutex mutex;
  std::string seen;
  auto session = make_session();
  session->on_interaction([&](Session&, boost::json::value interaction) -> util::loop::Task<void> {
    co_await read_now.wait();
    std::lock_guard lock(mutex);
    seen = boost::json::serialize(interaction);
  });
  ASSERT_TRUE(testing::run(session->open()).ok());
  const std::string sent = fake.application().interaction("roll", "[]");
  const testing::Dispatch event{"INTERACTION_CREATE", sent};
  ASSERT_TRUE(fake.queue_dispatches(std::span<const testing::Dispatch>(&event, 1)));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(fake.inject_message("5", std::string(4000, static_cast<char>('a' + i % 26)), "9"));
  ASSERT_TRUE(inbox.wait_for(20));
  read_now.give();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !seen.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(boost::json::parse(seen), boost::json::parse(sent));
}

}  // namespace
}  // namespace marzipan::discord
