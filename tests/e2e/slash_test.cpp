// The shipped binary with application commands (MARZIPAN_COMMANDS=slash or both, API v10) against
// the fake Discord: it registers its commands once, answers each command and autocomplete through
// the interaction callback (a slow picture deferred, then edited), answers mention commands, and
// never asks for the privileged message-content intent under slash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "support/fake_world.hpp"
#include "util/json_path.hpp"
#include "util/text.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr auto deadline = 20s;

class Slash : public ::testing::Test {
 protected:
  void start(const std::string& mode) {
    world.set_bot_settings({{"MARZIPAN_DISCORD_API", "10"}, {"MARZIPAN_COMMANDS", mode}});
    ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  }
  // The body of the callback that answered the `n`th interaction (from 1), once it came.
  std::optional<boost::json::value> answer(std::size_t n) {
    auto& app = world.discord.application();
    if (!world.discord.wait_until([&](const DiscordRecord&) { return app.answer_count() >= n; },
                                  deadline))
      return std::nullopt;
    return boost::json::parse(app.record().answers.at(n - 1));
  }
  static std::string content_of(const boost::json::value& callback) {
    return std::string(callback.at("data").at("content").as_string());
  }
  FakeWorld world;
};

TEST_F(Slash, RegistersOnceAndAnswersEveryCommandWithoutTheMessageContentIntent) {
  start("slash");
  auto& app = world.discord.application();
  ASSERT_TRUE(world.discord.wait_until([&](const DiscordRecord&) { return app.put_count() == 1; },
                                       deadline));
  EXPECT_EQ(app.record().command_gets, 1u);
  // The set Discord accepted is the bot's.
  const auto registered = boost::json::parse(app.registered());
  ASSERT_EQ(registered.as_array().size(), 4u);

  const auto identify = util::json::parse(world.discord.record().identifies.at(0));
  EXPECT_EQ(util::json::get_integer(identify, {"d", "intents"}).value_or(0), 4609);

  // Prefix messages are no commands under slash; mentions are. The picture found this way is
  // cached, so its interaction below is answered at once.
  ASSERT_TRUE(world.say("m.roll", "601"));
  EXPECT_THAT(world.ask("<@!1000> roll", "602"), ::testing::Optional(HasSubstr("rolls a number")));
  EXPECT_THAT(world.ask("<@1000> awwnime", "603"), ::testing::Optional(HasSubstr("https://")));

  struct Case {
    std::string command, options, pattern;
    bool in_guild;
  };
  const Case cases[] = {
      {"roll", "[]", "<@200> rolls a number between 1 and 100\\. They roll \\*\\*[0-9]+\\*\\*\\.",
       true},
      {"roll", "[]", "<@200> rolls a number between 1 and 100\\. They roll \\*\\*[0-9]+\\*\\*\\.",
       false},
      {"coin",
       R"([{"name":"first","type":3,"value":"Pizza"},{"name":"second","type":3,"value":"Tacos"}])",
       "<@200> flipped a coin, it landed on \\*\\*(pizza|tacos)!\\*\\*", true},
      {"coin", "[]", "<@200> flipped a coin, it landed on \\*\\*(heads|tails)!\\*\\*", false},
      {"source", "[]", ".*You can view the source code here: https://.*", true},
      {"picture", R"([{"name":"word","type":3,"value":"awwnime"}])", "https://.*", true},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(world.discord.inject_interaction(c.command, c.options, 2, c.in_guild));
    const auto callback = answer(++n);
    ASSERT_TRUE(callback) << c.command << "\n" << world.bot().transcript();
    EXPECT_EQ(callback->at("type").as_int64(), 4) << c.command;
    EXPECT_THAT(content_of(*callback), MatchesRegex(c.pattern)) << c.command;
    EXPECT_EQ(boost::json::serialize(callback->at("data").at("allowed_mentions")),
              R"({"parse":[]})");
  }
  for (const auto& reply : world.replies()) EXPECT_NE(reply.channel, "601");
  EXPECT_EQ(app.record().callbacks.size(), n);  // one callback per interaction, none refused
}

TEST_F(Slash, AnUnchangedSetIsNotPutAgain) {
  // What an earlier run registered, as Discord lists it.
  world.discord.application().set_registered(
      R"([{"id":"1","application_id":"4242","version":"1","type":1,"name":"coin","description":"Flip a coin, or choose between two things","options":[{"type":3,"name":"first","description":"One side of the coin"},{"type":3,"name":"second","description":"The other side of the coin"}],"integration_types":[1,0],"contexts":[0,1,2],"nsfw":false},)"
      R"({"id":"2","application_id":"4242","version":"1","type":1,"name":"roll","description":"Roll a number from 1 to 100","integration_types":[0,1],"contexts":[0,1,2]},)"
      R"({"id":"3","application_id":"4242","version":"1","type":1,"name":"source","description":"Where to find the bot's source code","integration_types":[0,1],"contexts":[0,1,2]},)"
      R"({"id":"4","application_id":"4242","version":"1","type":1,"name":"picture","description":"A random picture from a subreddit or a redditbooru source","options":[{"type":3,"name":"word","description":"The subreddit or redditbooru source","required":true,"autocomplete":true}],"integration_types":[0,1],"contexts":[0,1,2]}])");
  start("both");
  auto& app = world.discord.application();
  ASSERT_TRUE(world.discord.wait_until(
      [&](const DiscordRecord&) { return app.record().command_gets == 1; }, deadline));
  // Prefix, mention and slash all answer under both; by then the registration is long over.
  EXPECT_THAT(world.ask("m.roll"), ::testing::Optional(HasSubstr("rolls a number")));
  EXPECT_THAT(world.ask("<@1000> roll", "501"), ::testing::Optional(HasSubstr("rolls a number")));
  ASSERT_TRUE(world.discord.inject_interaction("roll", "[]"));
  ASSERT_TRUE(answer(1));
  EXPECT_TRUE(app.record().command_puts.empty());
  const auto identify = util::json::parse(world.discord.record().identifies.at(0));
  EXPECT_EQ(util::json::get_integer(identify, {"d", "intents"}).value_or(0), 37377);
}

TEST_F(Slash, AColdPictureIsDeferredThenEditedAndAutocompleteOffersWhatIsKnown) {
  start("slash");
  // A subreddit whose listing takes longer than the answer may wait.
  FakeReply listing;
  listing.body =
      R"({"kind":"Listing","data":{"dist":1,"children":[{"kind":"t3","data":{"url":"https://i.redd.it/slow.png","post_hint":"image","over_18":false}}]}})";
  listing.stall_body = 2500ms;
  world.reddit.serve_listing("slowcats", listing);
  ASSERT_TRUE(world.discord.inject_interaction("picture",
                                               R"([{"name":"word","type":3,"value":"SlowCats"}])"));
  const auto deferred = answer(1);
  ASSERT_TRUE(deferred) << world.bot().transcript();
  EXPECT_EQ(deferred->at("type").as_int64(), 5);
  auto& app = world.discord.application();
  ASSERT_TRUE(world.discord.wait_until([&](const DiscordRecord&) { return app.edit_count() > 0; },
                                       deadline))
      << world.bot().transcript();
  const auto edit = app.record().edits.front();
  EXPECT_EQ(edit.method, "PATCH");
  const auto body = boost::json::parse(edit.body);
  EXPECT_EQ(body.at("content").as_string(), "https://i.redd.it/slow.png");
  EXPECT_EQ(boost::json::serialize(body.at("allowed_mentions")), R"({"parse":[]})");

  // The word just found and the redditbooru source both complete; what matches nothing, nothing.
  ASSERT_TRUE(world.discord.inject_interaction(
      "picture", R"([{"name":"word","type":3,"value":"sl","focused":true}])", 4));
  const auto completed = answer(2);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->at("type").as_int64(), 8);
  EXPECT_EQ(boost::json::serialize(completed->at("data").at("choices")),
            R"([{"name":"slowcats","value":"slowcats"}])");
  ASSERT_TRUE(world.discord.inject_interaction(
      "picture", R"([{"name":"word","type":3,"value":"AWWN","focused":true}])", 4));
  const auto source = answer(3);
  ASSERT_TRUE(source);
  EXPECT_EQ(boost::json::serialize(source->at("data").at("choices")),
            R"([{"name":"awwnime","value":"awwnime"}])");
}

// A burst far beyond one shard's: every interaction is answered, and exactly once (the fake
// refuses a second callback for one interaction; here it takes a late one, so that a slow checked
// build cannot make an answer look missing).
TEST_F(Slash, ABurstOfTenThousandInteractionsIsAnsweredExactlyOnceEach) {
  // A loop busy with the burst on a starved machine can take more than a second to read an ack;
  // heartbeats a minute apart keep such a connection from being taken for a zombie, whose
  // reconnects would only add to the load.
  world.discord.set_heartbeat_interval(60s);
  start("slash");
  auto& app = world.discord.application();
  app.set_limits({.callback_window = std::chrono::minutes(5)});
  constexpr std::size_t burst = 10000;
  for (std::size_t i = 0; i < burst; ++i)
    ASSERT_TRUE(world.discord.inject_interaction(i % 2 ? "roll" : "coin", "[]", 2, i % 3 != 0));
  // The answers may come slowly on a starved machine, but they keep coming: the wait ends when
  // no answer came for a whole stretch, or after at most four minutes in all.
  constexpr auto stretch = 20s;
  std::size_t answers = 0;
  for (int i = 0; i < 12 && answers < burst; ++i) {
    const std::size_t before = answers;
    world.discord.wait_until([&](const DiscordRecord&) { return app.answer_count() >= burst; },
                             stretch);
    answers = app.answer_count();
    ASSERT_GT(answers, before) << "no answer for " << stretch.count() << " s after " << before
                               << "\n"
                               << world.bot().transcript();
  }
  ASSERT_EQ(answers, burst) << world.bot().transcript();
  const auto record = app.record();
  EXPECT_EQ(record.answers.size(), burst);
  EXPECT_EQ(record.callbacks.size(), burst);  // none refused, none repeated
  std::set<std::string> answered;
  for (const auto& callback : record.callbacks) answered.insert(callback.target);
  EXPECT_EQ(answered.size(), burst);
}

// A slow Discord with a queue of replies: every slash command is still answered within its 3 s,
// as interaction answers have places of their own among the requests in flight.
TEST_F(Slash, CommandsAreAnsweredInTimeBehindAQueueOfSlowReplies) {
  world.discord.set_post_delay(300ms);
  start("both");
  constexpr std::size_t queued = 200;
  constexpr std::size_t commands = 50;
  for (std::size_t i = 0; i < queued; ++i)
    ASSERT_TRUE(world.say("m.roll", std::to_string(10000 + i)));
  // The replies are being posted, eight at a time and 300 ms each.
  ASSERT_TRUE(
      world.discord.wait_until([](const DiscordRecord& r) { return !r.posts.empty(); }, deadline));
  for (std::size_t i = 0; i < commands; ++i)
    ASSERT_TRUE(world.discord.inject_interaction(i % 2 ? "roll" : "coin", "[]"));
  auto& app = world.discord.application();
  ASSERT_TRUE(world.discord.wait_until(
      [&](const DiscordRecord&) { return app.record().callbacks.size() >= commands; }, deadline))
      << world.bot().transcript();
  const auto answered_while = world.discord.record().posts_answered;
  const auto record = app.record();
  // The fake refuses a callback later than 3 s: every one it took came in time.
  EXPECT_EQ(record.answers.size(), commands) << world.bot().transcript();
  EXPECT_LT(answered_while, queued) << "the replies' queue had drained before the commands came";
  EXPECT_TRUE(world.wait_for_replies(queued, 60s));
}

// The global limit that replies ran into holds no interaction answer: a deferred picture's edit
// lands while the replies still wait.
TEST_F(Slash, ADeferredPictureIsEditedUnderAGlobalLimitOfTheReplies) {
  start("both");
  world.discord.push_post_reply(rate_limited_reply(30s, 10, true));
  ASSERT_TRUE(world.say("m.roll", "700"));
  ASSERT_TRUE(world.discord.wait_until([](const DiscordRecord& r) { return r.posts_answered > 0; },
                                       deadline));
  FakeReply listing;
  listing.body =
      R"({"kind":"Listing","data":{"dist":1,"children":[{"kind":"t3","data":{"url":"https://i.redd.it/late.png","post_hint":"image","over_18":false}}]}})";
  listing.stall_body = 2500ms;
  world.reddit.serve_listing("latecats", listing);
  ASSERT_TRUE(world.discord.inject_interaction("picture",
                                               R"([{"name":"word","type":3,"value":"latecats"}])"));
  const auto deferred = answer(1);
  ASSERT_TRUE(deferred) << world.bot().transcript();
  EXPECT_EQ(deferred->at("type").as_int64(), 5);
  auto& app = world.discord.application();
  ASSERT_TRUE(world.discord.wait_until([&](const DiscordRecord&) { return app.edit_count() > 0; },
                                       deadline))
      << world.bot().transcript();
  EXPECT_THAT(app.record().edits.front().body, HasSubstr("https://i.redd.it/late.png"));
  EXPECT_EQ(world.discord.record().posts.size(), 1u) << "a reply went out under the global limit";
}

// Discord's limit is 2,000 characters, and an option's 6,000 are characters, not bytes: a face of
// 3,000 two-byte letters is a face, and the answer is cut to the limit on a letter's boundary.
TEST_F(Slash, ALongFaceIsAFaceAndTheAnswerFitsDiscordsLimit) {
  start("slash");
  std::string face;
  for (int i = 0; i < 3000; ++i) face += "\xC3\xA9";  // é
  ASSERT_TRUE(world.discord.inject_interaction(
      "coin", R"([{"name":"first","type":3,"value":")" + face +
                  R"("},{"name":"second","type":3,"value":")" + face + R"("}])"));
  const auto callback = answer(1);
  ASSERT_TRUE(callback) << world.bot().transcript();
  const std::string content = content_of(*callback);
  EXPECT_THAT(content,
              ::testing::StartsWith("<@200> flipped a coin, it landed on **\xC3\xA9\xC3\xA9"));
  EXPECT_EQ(util::text::characters(content), 2000u);
  EXPECT_EQ(util::text::first_characters(content, 2000), content);
}

// Under v10 a connection whose heartbeat goes unacknowledged is closed at the next heartbeat and
// resumed, the session kept; v6 would wait five intervals.
TEST_F(Slash, AZombieGatewayIsResumedWithinTwoHeartbeats) {
  start("slash");
  ASSERT_TRUE(world.discord.wait_until([](const DiscordRecord& r) { return !r.heartbeats.empty(); },
                                       deadline));
  const auto before = world.discord.record().heartbeats.size();
  world.discord.set_withhold_acks(true);
  ASSERT_TRUE(world.discord.wait_until(
      [](const DiscordRecord& r) {
        return std::find(r.close_codes.begin(), r.close_codes.end(), 4000) != r.close_codes.end();
      },
      deadline))
      << world.bot().transcript();
  world.discord.set_withhold_acks(false);
  EXPECT_LE(world.discord.record().heartbeats.size(), before + 2);
  ASSERT_TRUE(world.discord.wait_until([](const DiscordRecord& r) { return !r.resumes.empty(); },
                                       deadline));
  EXPECT_EQ(world.discord.record().identifies.size(), 1u);
  ASSERT_TRUE(world.discord.inject_interaction("roll", "[]"));
  EXPECT_TRUE(answer(1)) << world.bot().transcript();
}

}  // namespace
}  // namespace marzipan::testing
