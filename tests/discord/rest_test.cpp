#include "discord/rest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <optional>
#include <ostream>

#include "discord/fixture.hpp"
#include "discord/metrics.hpp"
#include "net/defaults.hpp"
#include "support/prometheus_text.hpp"
#include "support/test_loop.hpp"
#include "util/metrics.hpp"

namespace marzipan::discord {
namespace {

// The routes the client knows, asked on its loop.
std::size_t route_count_of(const Rest& rest) {
  return boost::asio::post(testing::test_loop(),
                           boost::asio::use_future([&rest] { return rest.route_count(); }))
      .get();
}

using testing::DiscordRecord;
using testing::HttpReply;

TEST(MessageBody, TextIsEscapedAndMentionsAreLimitedToUsers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hi", R"({"content":"hi","tts":false,"allowed_mentions":{"parse":["users"]}})"},
      {"say \"x\"\n\\",
       R"({"content":"say \"x\"\n\\","tts":false,"allowed_mentions":{"parse":["users"]}})"},
      {"<@123> @everyone",
       R"({"content":"<@123> @everyone","tts":false,"allowed_mentions":{"parse":["users"]}})"},
      {"", R"({"content":"","tts":false,"allowed_mentions":{"parse":["users"]}})"},
  };
  for (const auto& [content, body] : cases) EXPECT_EQ(message_body(content), body) << content;
}

TEST(MessageBody, ANonceOfUpTo25CharactersGoesWithEnforceNonce) {
  const std::string base = R"({"content":"hi","tts":false,"allowed_mentions":{"parse":["users"]})";
  const std::string longest(25, '7');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"81234567890123456", base + R"(,"nonce":"81234567890123456","enforce_nonce":true})"},
      {longest, base + R"(,"nonce":")" + longest + R"(","enforce_nonce":true})"},
      {std::string(26, '7'), base + "}"},  // past Discord's limit: no nonce at all
      {"", base + "}"},
  };
  for (const auto& [nonce, body] : cases) EXPECT_EQ(message_body("hi", nonce), body) << nonce;
}

TEST(Snowflake, OnlyDecimalDigits) {
  for (const char* id : {"0", "81234567890123456"}) EXPECT_TRUE(is_snowflake(id)) << id;
  for (const char* id : {"", "12a", "-1", "1 2", "../1", "1/messages", "１２"})
    EXPECT_FALSE(is_snowflake(id)) << id;
}

class RestTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.aim_direct(env); }
  static std::string epoch_seconds_from_now(std::chrono::milliseconds ahead) {
    const auto at = std::chrono::system_clock::now() + ahead;
    char text[32];
    std::snprintf(text, sizeof text, "%.3f",
                  std::chrono::duration<double>(at.time_since_epoch()).count());
    return text;
  }

  testing::ScopedEnv env;
  testing::FakeDiscord fake;
};

TEST_F(RestTest, MessageIsPostedWithTheBotHeaders) {
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  rest.post_message("4242", "hello \"you\"", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 1; }));
  const auto post = fake.record().posts[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/v6/channels/4242/messages");
  EXPECT_EQ(post.header("Authorization"), test_authorization);
  // Discord's form, "DiscordBot ($url, $versionNumber)": the source's address and the version.
  EXPECT_THAT(post.header("User-Agent"),
              ::testing::MatchesRegex(R"(DiscordBot \(https://[^ ,()]+, [0-9]+(\.[0-9]+)*\))"));
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.body, message_body("hello \"you\""));
}

TEST_F(RestTest, ChannelThatIsNoSnowflakeIsDropped) {
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  for (const char* id : {"", "12a", "../gateway", "1/messages?x="})
    rest.post_message(id, "never", "");
  rest.post_message("7", "sent", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered >= 1; }));
  const auto r = fake.record();
  ASSERT_EQ(r.posts.size(), 1u);
  EXPECT_EQ(r.posts[0].target, "/api/v6/channels/7/messages");
}

TEST_F(RestTest, TooManyRequestsIsRetriedAfterRetryAfter) {
  fake.push_post_reply(HttpReply{
      429,
      {},
      R"({"message": "You are being rate limited.", "retry_after": 150, "global": false})"});
  fake.push_post_reply(HttpReply{
      429,
      {},
      R"({"message": "You are being rate limited.", "retry_after": 20.5, "global": false})"});
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  rest.post_message("1", "patient", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 3; }));
  const auto r = fake.record();
  EXPECT_GE(r.post_times[1] - r.post_times[0], 150ms);
  EXPECT_GE(r.post_times[2] - r.post_times[1], 20ms);
  for (const auto& post : r.posts) EXPECT_EQ(post.body, message_body("patient"));
}

TEST_F(RestTest, BadGatewayIsRetriedThreeTimesThenGivenUp) {
  for (int i = 0; i < 5; ++i) fake.push_post_reply(HttpReply{502, {}, "<html>Bad Gateway</html>"});
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  rest.post_message("1", "first", "");
  rest.post_message("1", "second", "");  // queued behind the first on the same channel
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 6; }));
  const auto r = fake.record();
  std::vector<std::string> bodies;
  for (const auto& post : r.posts) bodies.push_back(post.body);
  const auto first = message_body("first");
  const auto second = message_body("second");
  // four tries of the first (all 502), then the second: one 502 and its success
  EXPECT_THAT(bodies, ::testing::ElementsAre(first, first, first, first, second, second));
}

TEST_F(RestTest, ExhaustedRouteWaitsForItsResetWhileOthersGoOn) {
  // The reset below is an absolute moment, 200 ms after this one.
  const auto reset_set = std::chrono::steady_clock::now();
  fake.push_post_reply(HttpReply{200,
                                 {{"X-RateLimit-Limit", "5"},
                                  {"X-RateLimit-Remaining", "0"},
                                  {"X-RateLimit-Reset", epoch_seconds_from_now(200ms)}},
                                 R"({"id": "1"})"});
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  rest.post_message("1", "a", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 1; }));
  rest.post_message("1", "b", "");
  rest.post_message("2", "elsewhere", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 3; }));
  const auto r = fake.record();
  EXPECT_EQ(r.posts[1].body, message_body("elsewhere"));  // another route is not held back
  // the reset (200 ms, give or take the clock's rounding) plus 250 ms
  EXPECT_GE(r.post_times[2] - reset_set, 400ms);
}

TEST_F(RestTest, ChannelsWaitingForTheirResetDoNotHoldBackAnUnlimitedOne) {
  // Several limited channels, each with its next send waiting for its reset.
  constexpr int limited = 5;
  for (int i = 0; i < limited; ++i) {
    fake.push_post_reply(HttpReply{
        200,
        {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", epoch_seconds_from_now(3s)}},
        R"({"id": "1"})"});
  }
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  for (int i = 1; i <= limited; ++i) rest.post_message(std::to_string(i), "first", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == limited; }));
  for (int i = 1; i <= limited; ++i) rest.post_message(std::to_string(i), "second", "");
  rest.post_message("6", "unlimited", "");
  ASSERT_TRUE(
      fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 2 * limited + 1; }));
  const auto r = fake.record();
  // the unlimited channel's send goes out while every second send is still held back
  EXPECT_EQ(r.posts[limited].target, "/api/v6/channels/6/messages");
  std::vector<std::string> held;
  for (std::size_t i = limited + 1; i < r.posts.size(); ++i) {
    EXPECT_EQ(r.posts[i].body, message_body("second"));
    held.push_back(r.posts[i].target);
  }
  EXPECT_THAT(held, ::testing::UnorderedElementsAre(
                        "/api/v6/channels/1/messages", "/api/v6/channels/2/messages",
                        "/api/v6/channels/3/messages", "/api/v6/channels/4/messages",
                        "/api/v6/channels/5/messages"));
}

// The time of the first message POST to `channel`.
std::chrono::steady_clock::time_point first_post_to(const DiscordRecord& r,
                                                    const std::string& channel) {
  for (std::size_t i = 0; i < r.posts.size(); ++i)
    if (testing::channel_of_post(r.posts[i]) == channel) return r.post_times[i];
  return std::chrono::steady_clock::time_point::max();
}

TEST_F(RestTest, GlobalLimitHoldsEveryRoute) {
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  fake.push_post_reply(testing::rate_limited_reply(300ms, 6, /*global=*/true));
  auto answer = boost::asio::co_spawn(testing::test_loop(),
                                      rest.call(routes::create_message("1"), message_body("a")),
                                      boost::asio::use_future);
  // Once the 429 is noted its route is held; from then on every route waits for the limit too.
  ASSERT_TRUE(eventually([&] { return route_count_of(rest) == 1; }));
  rest.post_message("2", "held", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 3; }));
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get().status, 200);
  const auto r = fake.record();
  EXPECT_GE(first_post_to(r, "2") - r.post_times[0], 300ms);
}

// A send that waited for its place in flight while another send's answer began a global limit
// waits for that limit too.
TEST_F(RestTest, AGlobalLimitBegunWhileASendWaitedForItsPlaceHoldsIt) {
  fake.set_post_delay(100ms);
  fake.push_post_reply(testing::rate_limited_reply(300ms, 6, /*global=*/true));
  Timings timings = fast_timings();
  timings.rest_sends_at_once = 1;
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), timings);
  rest.post_message("1", "first", "");
  rest.post_message("2", "waits for the place, then for the limit", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 3; }));
  const auto r = fake.record();
  EXPECT_GE(first_post_to(r, "2") - r.post_times[0], 300ms);
}

TEST_F(RestTest, OneChannelAtATimeDifferentChannelsInParallel) {
  fake.set_post_delay(80ms);
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  for (int i = 0; i < 3; ++i) {
    rest.post_message("1", "one " + std::to_string(i), "");
    rest.post_message("2", "two " + std::to_string(i), "");
  }
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 6; }));
  const auto r = fake.record();
  EXPECT_EQ(r.most_posts_at_once.at("1"), 1);
  EXPECT_EQ(r.most_posts_at_once.at("2"), 1);
  EXPECT_EQ(r.most_posts_at_once_overall, 2);
  std::vector<std::string> channel_one;
  for (const auto& post : r.posts) {
    if (post.target == "/api/v6/channels/1/messages") channel_one.push_back(post.body);
  }
  EXPECT_THAT(channel_one, ::testing::ElementsAre(message_body("one 0"), message_body("one 1"),
                                                  message_body("one 2")));
}

TEST_F(RestTest, RequestsInFlightOverAllRoutesAreBounded) {
  fake.set_post_delay(50ms);
  Timings timings = fast_timings();
  timings.rest_sends_at_once = 3;
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), timings);
  for (int channel = 1; channel <= 12; ++channel)
    rest.post_message(std::to_string(channel), "hi", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 12; }));
  const auto r = fake.record();
  EXPECT_EQ(r.most_posts_at_once_overall, 3);
  EXPECT_LE(fake.connection_count(), 3u) << "connections were opened beyond the requests in flight";
}

TEST_F(RestTest, StopEndsAWaitAndDropsTheQueue) {
  fake.push_post_reply(HttpReply{429, {}, R"({"retry_after": 60000})"});
  auto rest = std::make_unique<Rest>(testing::test_executor(), test_authorization, fake.api_base(),
                                     fast_timings());
  rest->post_message("1", "waits a minute", "");
  rest->post_message("1", "never sent", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 1; }));
  const auto started = std::chrono::steady_clock::now();
  rest.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(fake.record().posts.size(), 1u);
}

TEST_F(RestTest, StopEndsAWaitingCall) {
  fake.push_post_reply(HttpReply{429, {}, R"({"retry_after": 60000})"});
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  auto answer = boost::asio::co_spawn(testing::test_loop(),
                                      rest.call(routes::create_message("1"), message_body("a")),
                                      boost::asio::use_future);
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 1; }));
  rest.stop();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  const auto response = answer.get();
  EXPECT_FALSE(response.ok());
  EXPECT_EQ(response.error, "the REST client stopped");
}

TEST_F(RestTest, IdleRoutesAreForgottenOnceTheirLimitPassed) {
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  constexpr int channels = 20;
  for (int i = 1; i <= channels; ++i) rest.post_message(std::to_string(i), "hi", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == channels; }));
  EXPECT_TRUE(eventually([&] { return route_count_of(rest) == 0; }));

  // A route whose limit still runs is kept, so the next send still waits for the reset.
  fake.push_post_reply(
      HttpReply{200,
                {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", epoch_seconds_from_now(3s)}},
                R"({"id": "1"})"});
  rest.post_message("1", "limited", "");
  ASSERT_TRUE(
      fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == channels + 1; }));
  EXPECT_EQ(route_count_of(rest), 1u);
  EXPECT_TRUE(eventually([&] { return route_count_of(rest) == 0; }));

  const auto response = testing::run(rest.call(routes::get_gateway()));
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(eventually([&] { return route_count_of(rest) == 0; }));
}

}  // namespace
}  // namespace marzipan::discord

namespace marzipan::discord {
namespace {

// What a 429 is retried after: the body's retry_after (ms) when it is a usable number, else the
// Retry-After header (ms, as API v6 sends it), else a second.
struct TooManyRequests {
  const char* name;
  const char* retry_after;            // JSON of the body's retry_after
  std::optional<const char*> header;  // Retry-After
  std::chrono::milliseconds at_least;
  std::chrono::milliseconds below = 1h;  // for the body winning over a longer header
};

void PrintTo(const TooManyRequests& c, std::ostream* out) { *out << c.name; }

class TooManyRequestsWaits : public RestTest,
                             public ::testing::WithParamInterface<TooManyRequests> {};

TEST_P(TooManyRequestsWaits, RetriedOnceAfterTheWaitThatApplies) {
  const auto& c = GetParam();
  HttpReply reply{
      429, {}, std::string(R"({"global": false, "retry_after": )") + c.retry_after + "}"};
  if (c.header) reply.headers.push_back({"Retry-After", *c.header});
  fake.push_post_reply(reply);
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  rest.post_message("1", "patient", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 2; }));
  const auto r = fake.record();
  EXPECT_EQ(r.posts.size(), 2u);
  EXPECT_GE(r.post_times[1] - r.post_times[0], c.at_least);
  EXPECT_LT(r.post_times[1] - r.post_times[0], c.below);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, TooManyRequestsWaits,
    ::testing::Values(TooManyRequests{"BodyOverHeader", "100", "5000", 100ms, 4s},
                      TooManyRequests{"NullBodyFallsToHeader", "null", "300", 300ms},
                      TooManyRequests{"NegativeBodyFallsToHeader", "-1", "300", 300ms},
                      TooManyRequests{"TextBodyFallsToHeader", R"("NaN")", "300", 300ms},
                      TooManyRequests{"NothingUsableWaitsASecond", "null", "inf", 1s},
                      TooManyRequests{"NegativeAloneWaitsASecond", "-1", std::nullopt, 1s}),
    [](const ::testing::TestParamInfo<TooManyRequests>& c) { return std::string(c.param.name); });

TEST_F(RestTest, ExhaustedRouteWithOnlyAResetAfterWaitsForIt) {
  fake.push_post_reply(HttpReply{
      200, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "0.2"}}, R"({"id": "1"})"});
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  rest.post_message("1", "a", "");
  rest.post_message("1", "b", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 2; }));
  const auto r = fake.record();
  EXPECT_GE(r.post_times[1] - r.post_times[0], 200ms + 250ms);  // with the margin
}

TEST_F(RestTest, AnswerBodyOverTheLimitIsAReadingFailure) {
  fake.push_post_reply(
      HttpReply{200, {}, std::string(net::defaults::response_body_limit + 1, ' ')});
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  const auto response = testing::run(rest.call(routes::create_message("1"), message_body("a")));
  EXPECT_EQ(response.failure, net::Failure::reading_body) << response.error;
}

// Discord made the message but its answer was lost: the send is tried again with the same
// nonce, and Discord hands back the message it made instead of posting a second one.
struct LostAnswer {
  const char* name;
  HttpReply reply;  // after the message is made
};

void PrintTo(const LostAnswer& c, std::ostream* out) { *out << c.name; }

class LostAnswers : public RestTest, public ::testing::WithParamInterface<LostAnswer> {};

TEST_P(LostAnswers, TheReplyIsPostedOnce) {
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), fast_timings());
  rest.post_message("1", "warm", "900001");  // leaves a kept-alive connection for the next one
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 1; }));
  fake.push_post_reply_after_creating(GetParam().reply);
  rest.post_message("1", "once", "900002");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 3; }));
  rest.post_message("1", "after", "900003");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 4; }));
  const auto r = fake.record();
  EXPECT_EQ(r.posts[1].body, message_body("once", "900002"));
  EXPECT_EQ(r.posts[2].body, message_body("once", "900002"));
  EXPECT_THAT(r.messages_created.at("1"), ::testing::ElementsAre("warm", "once", "after"));
}

INSTANTIATE_TEST_SUITE_P(
    Replays, LostAnswers,
    ::testing::Values(LostAnswer{"ConnectionCutBeforeTheAnswer",
                                 HttpReply{.drop_unanswered = true}},
                      LostAnswer{"BadGatewayAfterMakingIt", HttpReply{502, {}, "Bad Gateway"}}),
    [](const ::testing::TestParamInfo<LostAnswer>& c) { return std::string(c.param.name); });

// A message create whose connection was cut before any answer (a fresh connection, so the HTTPS
// client's own replay of a kept-alive one does not apply) goes out once more when its nonce makes
// that harmless, and never more than once; one without a nonce is not repeated.
TEST_F(RestTest, ACreateCutBeforeItsAnswerIsSentOnceMoreOnlyWithItsNonce) {
  struct Case {
    std::string nonce;
    int cuts;
    std::size_t posts;
  };
  const HttpReply cut{.drop_unanswered = true};
  int channel = 10;
  for (const auto& c : std::vector<Case>{{"900010", 1, 2}, {"900011", 2, 2}, {"", 1, 1}}) {
    testing::FakeDiscord fresh;
    fresh.aim_direct(env);
    const std::string id = std::to_string(++channel);
    for (int i = 0; i < c.cuts; ++i) fresh.push_post_reply_after_creating(cut);
    Rest rest(testing::test_executor(), test_authorization, fresh.api_base(), fast_timings());
    rest.post_message(id, "once", c.nonce);
    rest.post_message(id, "after", "");  // in order behind it: the end of its tries
    ASSERT_TRUE(fresh.wait_until([&](const DiscordRecord& r) {
      const auto made = r.messages_created.find(id);
      return made != r.messages_created.end() && made->second.back() == "after";
    })) << c.nonce;
    const auto r = fresh.record();
    EXPECT_EQ(r.posts.size(), c.posts + 1) << c.nonce << " " << c.cuts;
    EXPECT_THAT(r.messages_created.at(id), ::testing::ElementsAre("once", "after")) << c.nonce;
  }
}

double metric(const std::string& series) {
  register_metrics(testing::test_executor());
  return testing::sample_value(util::metrics::exposition_text(testing::test_executor()), series)
      .value_or(-1);
}
const std::string replies_rate_limited = R"(marzipan_replies_failed_total{reason="rate_limited"})";

// An answer that would hold one channel for an hour, or retry it without end: the channel is
// given up or retried slowly while the others answer at once.
struct HostileAnswer {
  const char* name;
  HttpReply reply;  // every send to channel 1 gets it
  bool given_up;    // channel 1's later replies are dropped at once, without a request
};

void PrintTo(const HostileAnswer& c, std::ostream* out) { *out << c.name; }

class HostileAnswers : public RestTest, public ::testing::WithParamInterface<HostileAnswer> {};

TEST_P(HostileAnswers, HoldOnlyTheirChannelAndNeverForLong) {
  const auto& c = GetParam();
  fake.set_channel_post_reply("1", c.reply);
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(),
            fast_timings());  // API v6: waits in ms
  const auto started = std::chrono::steady_clock::now();
  rest.post_message("1", "first", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered >= 1; }));
  const double dropped_before = metric(replies_rate_limited);
  ::testing::internal::CaptureStderr();
  rest.post_message("1", "second", "");
  rest.post_message("2", "elsewhere", "");
  const auto other_answered = [](const DiscordRecord& r) {
    return r.messages_created.contains("2");
  };
  EXPECT_TRUE(fake.wait_until(other_answered, 1s)) << "another channel was held back";
  if (c.given_up) {
    EXPECT_TRUE(eventually([&] { return metric(replies_rate_limited) >= dropped_before + 1; }));
  }
  // Attempts on channel 1 over four seconds: a handful, not thousands.
  const auto attempts = [](const DiscordRecord& r) {
    return std::count_if(r.posts.begin(), r.posts.end(), [](const testing::HttpRequest& post) {
      return testing::channel_of_post(post) == "1";
    });
  };
  EXPECT_FALSE(fake.wait_until([&](const DiscordRecord& r) { return attempts(r) > 20; },
                               std::chrono::ceil<std::chrono::milliseconds>(
                                   started + 4s - std::chrono::steady_clock::now())));
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  if (c.given_up) {
    EXPECT_EQ(attempts(fake.record()), 1);
    EXPECT_THAT(diagnostics, ::testing::HasSubstr("channels/1/messages given up"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileAnswers,
    ::testing::Values(
        HostileAnswer{"UnusableRetryAfterWithRetryAfterOne",
                      HttpReply{429, {{"Retry-After", "1"}}, R"({"retry_after": "soon"})"}, false},
        HostileAnswer{
            "ResetInTheYear5138",
            HttpReply{200,
                      {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "99999999999"}},
                      R"({"id": "1"})"},
            true},
        HostileAnswer{
            "ResetAfterOfThreeYears",
            HttpReply{200,
                      {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "94608000"}},
                      R"({"id": "1"})"},
            true},
        HostileAnswer{"GlobalOnASuccess",
                      HttpReply{200,
                                {{"X-RateLimit-Global", "true"}, {"Retry-After", "3600000"}},
                                R"({"id": "1"})"},
                      false}),
    [](const ::testing::TestParamInfo<HostileAnswer>& c) { return std::string(c.param.name); });

// Past the limit of answers 401, 403 and 429 within the window, every channel waits until the
// window allows again; here three answers in 1.5 s.
TEST_F(RestTest, RefusedAnswersFillingTheirWindowHoldEveryRequest) {
  fake.set_channel_post_reply("1", HttpReply{401, {}, R"({"message": "401: Unauthorized"})"});
  Timings timings = fast_timings();
  timings.invalid_request_limit = 3;
  timings.invalid_request_window = 1500ms;
  Rest rest(testing::test_executor(), test_authorization, fake.api_base(), timings);
  const std::string holds = "marzipan_rest_invalid_request_holds_total";
  const double holds_before = metric(holds);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) rest.post_message("1", "refused", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 3; }));
  ASSERT_TRUE(eventually([&] { return metric(holds) >= holds_before + 1; }));
  rest.post_message("2", "held", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 4; }));
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  const auto r = fake.record();
  EXPECT_EQ(testing::channel_of_post(r.posts[3]), "2");
  EXPECT_GE(r.post_times[3] - r.post_times[0], 1500ms);
  EXPECT_EQ(metric(holds), holds_before + 1);
  EXPECT_THAT(diagnostics, ::testing::HasSubstr("every REST request waits"));
}

}  // namespace
}  // namespace marzipan::discord
