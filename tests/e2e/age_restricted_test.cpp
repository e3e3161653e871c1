// The shipped binary and age-restricted pictures: a post marked over_18 (a gallery image marked
// nsfw) goes only to a channel Discord marks age-restricted, or a thread under one; never to an
// ordinary channel, a DM, or a channel whose mark cannot be learned. The mark is looked up only
// when a draw comes upon such a picture, once per channel, and follows CHANNEL_UPDATE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/fake_world.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::AnyOfArray;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Eq;
using ::testing::Optional;

const std::string not_found = "I couldn't find that, sauce?";

// Channels of the fake's Discord.
const std::string ordinary = "700";
const std::string marked = "701";
const std::string thread_of_marked = "702";
const std::string thread_of_ordinary = "703";
const std::string direct = "704";
const std::string refused = "705";
const std::string failing = "706";
const std::string unasked = "707";

struct Picture {
  std::string url;
  bool restricted;
};

FakeReply listing_of(const std::vector<Picture>& pictures) {
  std::string children;
  for (const auto& picture : pictures) {
    if (!children.empty()) children += ",";
    children += R"({"kind":"t3","data":{"post_hint":"image","domain":"i.redd.it","url":")" +
                picture.url + R"(","over_18":)" + (picture.restricted ? "true" : "false") + "}}";
  }
  FakeReply reply;
  reply.body = R"({"kind":"Listing","data":{"dist":)" + std::to_string(pictures.size()) +
               R"(,"children":[)" + children + "]}}";
  return reply;
}

const std::vector<std::string> adult_links = {"https://i.redd.it/adult-1.jpg",
                                              "https://i.redd.it/adult-2.jpg"};
const std::vector<std::string> safe_links = {"https://i.redd.it/safe-1.jpg",
                                             "https://i.redd.it/safe-2.jpg"};
const std::vector<std::string> booru_safe = {"https://cdn.redditbooru.com/images/safe.jpg"};
const std::vector<std::string> booru_adult = {"https://cdn.redditbooru.com/images/adult-1.jpg",
                                              "https://cdn.redditbooru.com/images/adult-2.jpg"};

class AgeRestricted : public ::testing::Test {
 protected:
  AgeRestricted() {
    auto& discord = world.discord;
    discord.set_channel(marked, {.nsfw = true});
    discord.set_channel(thread_of_marked, {.type = 11, .parent_id = marked});
    discord.set_channel(thread_of_ordinary, {.type = 11, .parent_id = ordinary});
    discord.set_channel(direct, {.type = 1});
    discord.set_channel_lookup_reply(refused,
                                     HttpReply{403,
                                               {{"Content-Type", "application/json"}},
                                               R"({"message": "Missing Access", "code": 50001})"});
    discord.set_channel_lookup_reply(
        failing, HttpReply{500,
                           {{"Content-Type", "application/json"}},
                           R"({"message": "500: Internal Server Error", "code": 0})"});
    auto& reddit = world.reddit;
    reddit.serve_listing("adult", listing_of({{adult_links[0], true}, {adult_links[1], true}}));
    reddit.serve_listing("mixed", listing_of({{adult_links[0], true},
                                              {safe_links[0], false},
                                              {adult_links[1], true},
                                              {safe_links[1], false}}));
    reddit.serve_listing("ordinary", listing_of({{safe_links[0], false}, {safe_links[1], false}}));
    FakeReply images;
    images.body = R"([{"cdnUrl":")" + booru_adult[0] + R"(","nsfw":true},{"cdnUrl":")" +
                  booru_safe[0] + R"(","nsfw":false},{"cdnUrl":")" + booru_adult[1] +
                  R"(","nsfw":true}])";
    reddit.serve_images("moescape", images);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "bot " << world.bot().transcript();
  }
  std::size_t lookups_of(const std::string& channel) const {
    const auto asked = world.discord.record().channel_lookups;
    return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), channel));
  }
  // No reply so far put a restricted picture anywhere but `allowed`.
  void expect_no_restricted_link_outside(const std::vector<std::string>& allowed) const {
    for (const auto& reply : world.replies()) {
      if (std::find(allowed.begin(), allowed.end(), reply.channel) != allowed.end()) continue;
      for (const auto& links : {adult_links, booru_adult})
        EXPECT_THAT(links, ::testing::Not(::testing::Contains(reply.content)))
            << "in channel " << reply.channel;
    }
  }

  FakeWorld world;
};

TEST_F(AgeRestricted, GoOnlyToMarkedChannelsAndThreadsUnderThem) {
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  struct Case {
    std::string channel;
    bool admits;
  };
  const Case cases[] = {
      {ordinary, false}, {marked, true},   {thread_of_marked, true}, {thread_of_ordinary, false},
      {direct, false},   {refused, false}, {failing, false},
  };
  for (const auto& c : cases) {
    if (c.admits)
      EXPECT_THAT(world.ask("m.adult", c.channel), Optional(AnyOfArray(adult_links))) << c.channel;
    else
      EXPECT_EQ(world.ask("m.adult", c.channel), not_found) << c.channel;
    // A mixed listing answers there too: every picture where admitted, else its safe pictures
    // (or, when every draw came upon a restricted one, nothing).
    std::vector<std::string> answers;
    for (int i = 0; i < 6; ++i) answers.push_back(world.ask("m.mixed", c.channel).value_or(""));
    if (c.admits) {
      EXPECT_THAT(answers, Each(AnyOf(AnyOfArray(adult_links), AnyOfArray(safe_links))));
    } else {
      EXPECT_THAT(answers, Each(AnyOf(AnyOfArray(safe_links), Eq(not_found)))) << c.channel;
      EXPECT_THAT(answers, Contains(AnyOfArray(safe_links))) << c.channel;
    }
  }
  // Every channel was looked up at most once, however often it was asked; a thread's parent too.
  // A message from no server is a DM and needs no lookup.
  for (const auto& channel : {ordinary, marked, thread_of_marked, thread_of_ordinary, refused})
    EXPECT_EQ(lookups_of(channel), 1u) << channel;
  EXPECT_EQ(lookups_of(direct), 0u);
  EXPECT_GE(lookups_of(failing), 1u);

  // An ordinary listing costs no lookup at all.
  EXPECT_THAT(world.ask("m.ordinary", unasked), Optional(AnyOfArray(safe_links)));
  EXPECT_THAT(world.ask("m.ordinary", unasked), Optional(AnyOfArray(safe_links)));
  EXPECT_EQ(lookups_of(unasked), 0u);

  // Gallery images marked nsfw follow the same rule.
  std::vector<std::string> gallery;
  for (int i = 0; i < 6; ++i) gallery.push_back(world.ask("m.moescape", ordinary).value_or(""));
  EXPECT_THAT(gallery, Each(AnyOf(AnyOfArray(booru_safe), Eq(not_found))));
  EXPECT_THAT(gallery, Contains(AnyOfArray(booru_safe)));
  bool restricted_seen = false;
  for (int i = 0; i < 40 && !restricted_seen; ++i) {
    const auto reply = world.ask("m.moescape", marked);
    ASSERT_TRUE(reply);
    restricted_seen =
        std::find(booru_adult.begin(), booru_adult.end(), *reply) != booru_adult.end();
  }
  EXPECT_TRUE(restricted_seen);
  expect_no_restricted_link_outside({marked, thread_of_marked});
}

TEST_F(AgeRestricted, AChannelUpdateThatClearsTheMarkIsObeyedByTheNextCommand) {
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  EXPECT_THAT(world.ask("m.adult", marked), Optional(AnyOfArray(adult_links)));
  EXPECT_THAT(world.ask("m.adult", thread_of_marked), Optional(AnyOfArray(adult_links)));
  // Queued before the next message on the same connection, so the bot reads it first.
  ASSERT_TRUE(world.discord.update_channel(marked, {.nsfw = false}));
  EXPECT_EQ(world.ask("m.adult", marked), not_found);
  EXPECT_EQ(world.ask("m.adult", thread_of_marked), not_found);
  // Marked again, and a thread moved under an ordinary channel.
  ASSERT_TRUE(world.discord.update_channel(marked, {.nsfw = true}));
  EXPECT_THAT(world.ask("m.adult", marked), Optional(AnyOfArray(adult_links)));
  ASSERT_TRUE(world.discord.update_channel(thread_of_marked, {.type = 11, .parent_id = ordinary}));
  EXPECT_EQ(world.ask("m.adult", thread_of_marked), not_found);
  EXPECT_EQ(lookups_of(marked), 1u);  // the updates replaced the mark; nothing was asked again
  expect_no_restricted_link_outside({marked, thread_of_marked});
}

TEST_F(AgeRestricted, ALookupBehindAQueueOfSlowRepliesIsAnsweredInTime) {
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  // 200 replies in as many channels, each taking Discord 300 ms, queue for seconds past the
  // lookup's limit; the lookup goes out beside them.
  world.discord.set_post_delay(300ms);
  constexpr int queued = 200;
  for (int i = 0; i < queued; ++i) ASSERT_TRUE(world.say("m.coin", std::to_string(800 + i)));
  ASSERT_TRUE(
      world.discord.wait_until([](const DiscordRecord& r) { return r.posts.size() >= 8; }, 20s));
  EXPECT_THAT(world.ask("m.adult", marked, 60s), Optional(AnyOfArray(adult_links)));
  EXPECT_EQ(lookups_of(marked), 1u);
  const auto record = world.discord.record();
  EXPECT_GE(record.posts.size(), static_cast<std::size_t>(queued + 1));
  expect_no_restricted_link_outside({marked});
}

TEST_F(AgeRestricted, AnObfuscatedChannelHasNoMarkUntilDiscordTellsItAgain) {
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  EXPECT_THAT(world.ask("m.adult", marked), Optional(AnyOfArray(adult_links)));
  // Discord hides the channel from the bot: its fields nulled, the obfuscation flag set. Asked
  // again, it refuses the lookup.
  const std::string hidden = R"({"id":")" + marked +
                             R"(","type":0,"guild_id":"500","name":"___hidden___",)"
                             R"("nsfw":null,"parent_id":null,"flags":131072})";
  const Dispatch obfuscated[] = {{"CHANNEL_UPDATE", hidden}};
  ASSERT_TRUE(world.discord.queue_dispatches(obfuscated));
  world.discord.set_channel_lookup_reply(
      marked, HttpReply{403,
                        {{"Content-Type", "application/json"}},
                        R"({"message": "Missing Access", "code": 50001})"});
  EXPECT_EQ(world.ask("m.adult", marked), not_found);
  EXPECT_EQ(lookups_of(marked), 2u);
  // Visible again: the server's channels (a GUILD_CREATE, after an outage say) mark it.
  world.discord.set_channel_lookup_reply(marked, std::nullopt);
  const Dispatch server[] = {
      {"GUILD_CREATE", R"({"id":"500","name":"server","members":[{"user":{"id":"1"}}],)"
                       R"("channels":[{"id":")" +
                           marked +
                           R"(","type":0,"nsfw":true,"flags":0,)"
                           R"("name":"adult","permission_overwrites":[]}],"threads":[]})"}};
  ASSERT_TRUE(world.discord.queue_dispatches(server));
  EXPECT_THAT(world.ask("m.adult", marked), Optional(AnyOfArray(adult_links)));
  EXPECT_EQ(lookups_of(marked), 2u);
  expect_no_restricted_link_outside({marked});
}

TEST_F(AgeRestricted, NowhereWithholdsThemEverywhereWithoutALookup) {
  world.set_bot_settings({{"MARZIPAN_AGE_RESTRICTED", "nowhere"}});
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  EXPECT_EQ(world.ask("m.adult", marked), not_found);
  for (const std::string word : {"m.mixed", "m.moescape"}) {
    std::vector<std::string> answers;
    for (int i = 0; i < 6; ++i) answers.push_back(world.ask(word, marked).value_or(""));
    EXPECT_THAT(answers,
                Each(AnyOf(AnyOfArray(safe_links), AnyOfArray(booru_safe), Eq(not_found))));
    EXPECT_THAT(answers, Contains(::testing::Ne(not_found)));
  }
  EXPECT_TRUE(world.discord.record().channel_lookups.empty());
  expect_no_restricted_link_outside({});
}

TEST_F(AgeRestricted, PictureCommandsGoByTheInteractionsChannel) {
  world.set_bot_settings({{"MARZIPAN_DISCORD_API", "10"}, {"MARZIPAN_COMMANDS", "slash"}});
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  auto& app = world.discord.application();
  // /picture itself is no age-restricted command: usable everywhere.
  ASSERT_TRUE(
      world.discord.wait_until([&](const DiscordRecord&) { return app.put_count() == 1; }, 20s));
  const auto registered = boost::json::parse(app.registered());
  for (const auto& command : registered.as_array()) {
    const auto* nsfw = command.as_object().if_contains("nsfw");
    EXPECT_TRUE(nsfw == nullptr || !nsfw->as_bool());
  }
  struct Case {
    std::string channel;
    bool admits;
  };
  const Case cases[] = {{ordinary, false},
                        {marked, true},
                        {thread_of_marked, true},
                        {thread_of_ordinary, false},
                        {direct, false}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(world.discord.inject_interaction_in(
        c.channel, "picture", R"([{"name":"word","type":3,"value":"adult"}])"));
    ASSERT_TRUE(world.discord.wait_until(
        [&](const DiscordRecord&) { return app.answer_count() > n; }, 20s));
    const auto callback = boost::json::parse(app.record().answers.at(n++));
    const std::string content(callback.at("data").at("content").as_string());
    if (c.admits)
      EXPECT_THAT(adult_links, ::testing::Contains(content)) << c.channel;
    else
      EXPECT_EQ(content, not_found) << c.channel;
  }
  // The channel objects told the marks; only a thread's parent had to be looked up.
  EXPECT_EQ(lookups_of(ordinary), 1u);
  EXPECT_EQ(lookups_of(marked), 1u);
  EXPECT_EQ(lookups_of(thread_of_marked) + lookups_of(thread_of_ordinary) + lookups_of(direct), 0u);
}

}  // namespace
}  // namespace marzipan::testing
