// The shipped binary, unchanged, in conversation with fake Discord, Reddit and redditbooru, reached
// only through HTTPS_PROXY and SSL_CERT_FILE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "support/fake_world.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOfArray;
using ::testing::MatchesRegex;
using ::testing::Optional;

const std::string about = "Marzipan is a Discord bot";
const std::string not_found = "I couldn't find that, sauce?";
const std::string mention = "<@" + std::string(user_id) + ">";

class Conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.start_and_wait_running()) << world.bot().standard_output();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "bot " << world.bot().transcript();
  }

  FakeWorld world;
};

TEST_F(Conversation, EveryCommandWordAndPrefixForm) {
  const auto coin = "<@4242> flipped a coin, it landed on \\*\\*(heads|tails)!\\*\\*";
  const auto roll = "<@4242> rolls a number between 1 and 100\\. They roll \\*\\*[0-9]+\\*\\*\\.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"m.coin", coin},
      {"M.COIN", coin},
      {"m.coinflip", coin},
      {"//coin alone", coin},  // one face given: the usual two
      {"m.coin a b c d", "<@4242> flipped a coin, it landed on \\*\\*(a|b)!\\*\\*"},
      {"m.coinflip Pizza Tacos", "<@4242> flipped a coin, it landed on \\*\\*(pizza|tacos)!\\*\\*"},
      {"m.roll", roll},
      {"// roll", roll},
      {"M.Roll twice please", roll},
  };
  for (const auto& [content, pattern] : cases) {
    EXPECT_THAT(world.ask(content), Optional(MatchesRegex(pattern))) << content;
  }
  for (const std::string content : {"m.source", "//Source code please", "M.SOURCE"}) {
    const auto reply = world.ask(content);
    ASSERT_TRUE(reply) << content;
    EXPECT_TRUE(reply->starts_with(about)) << *reply;
    EXPECT_NE(reply->find("You can view the source code here: https://"), std::string::npos)
        << *reply;
  }
}

// Discord made the message, then the connection was cut before its answer: the create goes out
// once more with the same nonce, and the channel holds one message.
TEST_F(Conversation, AReplyWhoseAnswerWasCutIsSentOnceMoreAndPostedOnce) {
  world.discord.push_post_reply_after_creating(HttpReply{.drop_unanswered = true});
  ASSERT_TRUE(world.say("m.roll", "800"));
  ASSERT_TRUE(world.discord.wait_until([](const DiscordRecord& r) { return r.posts.size() >= 2; }));
  ASSERT_TRUE(world.say("m.source", "800"));  // behind it in the channel: the end of its tries
  ASSERT_TRUE(world.discord.wait_until([](const DiscordRecord& r) {
    const auto made = r.messages_created.find("800");
    return made != r.messages_created.end() && made->second.size() >= 2;
  }));
  const auto r = world.discord.record();
  EXPECT_EQ(r.posts.size(), 3u);
  EXPECT_EQ(r.posts[0].body, r.posts[1].body);
  ASSERT_EQ(r.messages_created.at("800").size(), 2u);
  EXPECT_THAT(r.messages_created.at("800")[0], MatchesRegex(".*rolls a number.*"));
}

TEST_F(Conversation, PicturesFromRedditAndRedditbooruAndTheCache) {
  EXPECT_THAT(world.ask("m.aww"), Optional(AnyOfArray(FakeWorld::subreddit_links())));
  EXPECT_THAT(world.ask("m.AwwNime"), Optional(AnyOfArray(FakeWorld::booru_links())));
  const auto fetched = world.reddit.request_count();
  EXPECT_TRUE(std::filesystem::exists(world.directory() / "cache" / "aww"));

  // Within three hours the same words come from cache/, with no request to either service.
  EXPECT_THAT(world.ask("m.aww"), Optional(AnyOfArray(FakeWorld::subreddit_links())));
  EXPECT_THAT(world.ask("m.awwnime"), Optional(AnyOfArray(FakeWorld::booru_links())));
  EXPECT_EQ(world.reddit.request_count(), fetched);

  EXPECT_EQ(world.ask("m.nosuchplace"), not_found);
  EXPECT_EQ(world.ask("m.roll,"), not_found);  // the comma is part of the word
  EXPECT_EQ(world.ask("m.a/b"), not_found);
  for (const auto& request : world.reddit.requests()) {
    EXPECT_EQ(request.target.find("a/b"), std::string::npos) << "a/b must touch nothing";
    if (request.host == "www.reddit.com") {
      EXPECT_EQ(request.header("User-Agent"), "Marzipan");
    }
  }
}

TEST_F(Conversation, OwnAndUnprefixedMessagesGetNoReply) {
  ASSERT_TRUE(world.say("m.roll", "501", std::string(bot_user_id)));
  for (const std::string content :
       {"hello", "m.", "//", "m.   ", "mm.roll", "roll", "\xc3\x89.roll"})
    ASSERT_TRUE(world.say(content, "501"));
  // A marker command after them: its reply must be the only one.
  EXPECT_THAT(world.ask("m.roll", "502"), Optional(MatchesRegex("<@4242> rolls.*")));
  const auto replies = world.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].channel, "502");
}

TEST_F(Conversation, ABurstOf500CommandsOver50ChannelsGetsExactlyOneReplyEach) {
  constexpr int channels = 50;
  constexpr int per_channel = 10;
  for (int i = 0; i < channels * per_channel; ++i)
    ASSERT_TRUE(world.say(i % 2 ? "m.roll" : "m.coin", std::to_string(600 + i % channels)));
  ASSERT_TRUE(world.wait_for_replies(channels * per_channel, 60s)) << world.replies().size();
  EXPECT_THAT(world.ask("m.roll", "999"), Optional(MatchesRegex("<@4242> rolls.*")));

  std::map<std::string, int> per;
  for (const auto& reply : world.replies()) ++per[reply.channel];
  EXPECT_EQ(per["999"], 1);
  per.erase("999");
  ASSERT_EQ(per.size(), static_cast<std::size_t>(channels));
  for (const auto& [channel, count] : per) EXPECT_EQ(count, per_channel) << channel;

  // Each reply carries the ID of its command as an enforced nonce, so the fake (as Discord) made
  // a message for every one: no two replies share a nonce.
  std::size_t made = 0;
  for (const auto& [channel, contents] : world.discord.record().messages_created)
    made += contents.size();
  EXPECT_EQ(made, static_cast<std::size_t>(channels * per_channel + 1));
  for (const auto& post : world.discord.record().posts)
    EXPECT_THAT(post.body, ::testing::HasSubstr(R"("enforce_nonce":true)")) << post.body;
}

TEST_F(Conversation, NoCommandIsLostAcrossADropOrAReconnectRequest) {
  ASSERT_TRUE(world.ask("m.roll"));

  // Dropped mid-conversation: a command sent while the bot is away is replayed by the resume.
  ASSERT_TRUE(world.discord.drop_connection());
  ASSERT_TRUE(world.discord.lose_message(std::string(user_id), "m.source", "700"));
  ASSERT_TRUE(world.discord.wait_until(
      [](const DiscordRecord& r) { return r.resumes.size() == 1 && r.connections_live == 1; },
      20s));
  ASSERT_TRUE(world.discord.wait_until(
      [](const DiscordRecord& r) {
        for (const auto& post : r.posts)
          if (reply_of(post).channel == "700") return true;
        return false;
      },
      20s));

  // Asked to reconnect (op 7): the bot closes with 1012 and resumes.
  ASSERT_TRUE(world.discord.send_op(7));
  ASSERT_TRUE(world.discord.wait_until(
      [](const DiscordRecord& r) { return r.resumes.size() == 2 && r.connections_live == 1; },
      20s));
  EXPECT_THAT(world.discord.record().close_codes, ::testing::Contains(1012));
  EXPECT_THAT(world.ask("m.coin", "701"), Optional(MatchesRegex(".*flipped a coin.*")));
  EXPECT_EQ(world.discord.record().identifies.size(), 1u);  // resumed, never a new login
}

class Stopping : public ::testing::TestWithParam<int> {};

TEST_P(Stopping, ASignalClosesTheSessionWith1000AndExitsZero) {
  FakeWorld world;
  ASSERT_TRUE(world.start_and_wait_running());
  ASSERT_TRUE(wait_until_catching(world.bot().pid(), GetParam()));
  world.bot().send_signal(GetParam());
  world.bot().send_signal(GetParam());  // a second one must not cut the close short
  const auto status = world.bot().wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, 0);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(
      world.discord.wait_until([](const DiscordRecord& r) { return !r.close_codes.empty(); }, 5s));
  EXPECT_THAT(world.discord.record().close_codes, ::testing::ElementsAre(1000));
}

INSTANTIATE_TEST_SUITE_P(InterruptAndTerminate, Stopping, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& test) {
                           return test.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

}  // namespace
}  // namespace marzipan::testing
