#include "discord/rate_limits.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <vector>

namespace marzipan::discord {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Hold = RateLimits::Hold;

const RateLimits::Clock::time_point start{std::chrono::hours(1000)};
// 2026-01-01 00:00:00 UTC.
const RateLimits::WallClock::time_point wall_start{std::chrono::seconds(1767225600)};
const Route one = routes::create_message("1");
const Route two = routes::create_message("2");

net::Response answer(long status, std::vector<net::Header> headers, std::string body = "{}") {
  net::Response r;
  r.status = status;
  for (auto& h : headers) {
    for (auto& c : h.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.push_back(std::move(h));
  }
  r.body = std::move(body);
  return r;
}

TEST(RateLimitWait, OnlyFiniteNumbersCountAndEveryWaitIsCutToAnHour) {
  constexpr milliseconds hour = std::chrono::hours(1);
  struct Case {
    const char* text;
    double unit_in_ms;
    std::optional<milliseconds> wait;
  };
  const std::vector<Case> cases = {
      {"150", 1, 150ms},
      {"20.5", 1, 21ms},  // rounded up: never sooner than asked
      {"3", 1000, 3s},
      {"0.3", 1000, 300ms},
      {"0", 1000, 0ms},
      {"-1", 1, 0ms},
      {"-1e300", 1000, 0ms},
      {"1000000000000", 1, hour},  // 10^12 ms: 31 years
      {"3600.001", 1000, hour},
      {"1e300", 1, hour},
      {"1e308", 1000, hour},  // finite, though not once in milliseconds
      {"inf", 1000, std::nullopt},
      {"-inf", 1, std::nullopt},
      {"infinity", 1, std::nullopt},
      {"nan", 1000, std::nullopt},
      {"NaN", 1, std::nullopt},
      {"1e400", 1, std::nullopt},  // beyond a double
      {"null", 1, std::nullopt},
      {"abc", 1000, std::nullopt},
      {"", 1000, std::nullopt},
      {"3 s", 1000, std::nullopt},
      {"0x10", 1000, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rate_limit_wait(c.text, c.unit_in_ms), c.wait) << c.text << " x " << c.unit_in_ms;
}

// One answer to a request on channel 1, then the turn of each channel.
struct Case {
  const char* name;
  ApiVersion api_version;
  net::Response answer;
  Hold one_hold;
  milliseconds one_wait;  // exact
  bool one_given_up;
  Hold two_hold = Hold::none;
  milliseconds two_wait{0};
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class OneAnswer : public ::testing::TestWithParam<Case> {};

TEST_P(OneAnswer, HoldsWhatItSays) {
  const auto& c = GetParam();
  RateLimits limits(Timings{}, c.api_version);
  limits.note(one, c.answer, start, wall_start, 0);
  const auto first = limits.turn(one, start);
  EXPECT_EQ(first.hold, c.one_hold);
  EXPECT_EQ(first.wait, c.one_wait);
  EXPECT_EQ(first.give_up, c.one_given_up);
  const auto second = limits.turn(two, start);
  EXPECT_EQ(second.hold, c.two_hold);
  EXPECT_EQ(second.wait, c.two_wait);
  EXPECT_EQ(limits.turn(one, start + c.one_wait).wait, 0ms) << "the hold ends when it said";
}

constexpr milliseconds hour = std::chrono::hours(1);
constexpr milliseconds margin = 250ms;

INSTANTIATE_TEST_SUITE_P(
    Answers, OneAnswer,
    ::testing::Values(
        Case{"PlainSuccessHoldsNothing", ApiVersion::v6, answer(200, {}), Hold::none, 0ms, false},
        Case{"SpentBucketWaitsForTheEpochResetUnderV6", ApiVersion::v6,
             answer(200, {{"X-RateLimit-Remaining", "0"},
                          {"X-RateLimit-Reset", "1767225603.5"},
                          {"X-RateLimit-Reset-After", "9"}}),
             Hold::route, 3500ms + margin, false},
        Case{"SpentBucketPrefersResetAfterUnderV10", ApiVersion::v10,
             answer(200, {{"X-RateLimit-Remaining", "0"},
                          {"X-RateLimit-Reset", "1767225603.5"},
                          {"X-RateLimit-Reset-After", "9"}}),
             Hold::route, 9s + margin, false},
        Case{"BucketWithRequestsLeftHoldsNothing", ApiVersion::v6,
             answer(200, {{"X-RateLimit-Remaining", "1"}, {"X-RateLimit-Reset-After", "9"}}),
             Hold::none, 0ms, false},
        Case{"ResetInTheYear5138IsCutToAnHourAndGivenUp", ApiVersion::v6,
             answer(200, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "99999999999"}}),
             Hold::route, hour + margin, true},
        Case{"ResetAfterOfThreeYearsIsCutToAnHourAndGivenUp", ApiVersion::v10,
             answer(200, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "94608000"}}),
             Hold::route, hour + margin, true},
        Case{"GlobalHeaderOnASuccessHoldsNothing", ApiVersion::v6,
             answer(200, {{"X-RateLimit-Global", "true"}, {"Retry-After", "3600000"}}), Hold::none,
             0ms, false},
        Case{"RouteTooManyRequestsHoldsItsRouteOnly", ApiVersion::v10,
             answer(429, {{"Retry-After", "2"}}, R"({"retry_after": 2.5, "global": false})"),
             Hold::route, 2500ms, false},
        Case{"ShortRetryAfterWaitsTheLeastRetryWait", ApiVersion::v6,
             answer(429, {{"Retry-After", "1"}}, R"({"retry_after": "soon"})"), Hold::route, 250ms,
             false},
        Case{"GlobalHeaderOnATooManyRequestsHoldsEveryRoute", ApiVersion::v6,
             answer(429, {{"X-RateLimit-Global", "true"}}, R"({"retry_after": 3000})"), Hold::route,
             3s, false, Hold::global, 3s},
        Case{"GlobalBodyHoldsEveryRouteUnderV10", ApiVersion::v10,
             answer(429, {}, R"({"retry_after": 3, "global": true})"), Hold::route, 3s, false,
             Hold::global, 3s},
        Case{"GlobalBodyAloneHoldsOnlyItsRouteUnderV6", ApiVersion::v6,
             answer(429, {}, R"({"retry_after": 3000, "global": true})"), Hold::route, 3s, false},
        Case{"TooManyRequestsOfTwoMinutesIsGivenUp", ApiVersion::v10,
             answer(429, {}, R"({"retry_after": 120})"), Hold::route, 120s, true}),
    [](const ::testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

TEST(RateLimits, TheGlobalLimitHoldsEverythingButInteractionRoutes) {
  RateLimits limits(Timings{}, ApiVersion::v10);
  const auto global = answer(429, {{"Retry-After", "5"}, {"X-RateLimit-Global", "true"}},
                             R"({"retry_after": 5.0, "global": true})");
  limits.note(one, global, start, wall_start, 0);
  const Route callback = routes::interaction_callback("900", "aW50.token");
  EXPECT_EQ(limits.turn(two, start).hold, Hold::global);
  EXPECT_EQ(limits.turn(routes::edit_original("42", "aW50.token"), start).hold, Hold::none);
  EXPECT_EQ(limits.turn(callback, start).hold, Hold::none);
  // A callback's own route limit still holds it.
  limits.note(callback,
              answer(200, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "2"}}),
              start, wall_start, 0);
  EXPECT_EQ(limits.turn(callback, start).hold, Hold::route);
}

// A limit is the bucket's: one method of a path spent holds neither the other method nor another
// channel's route.
TEST(RateLimits, AHoldOnOneMethodOfAPathLeavesTheOtherFree) {
  RateLimits limits(Timings{}, ApiVersion::v10);
  const Route get = routes::get_commands("42");
  const Route put = routes::put_commands("42");
  limits.note(get, answer(200, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "30"}}),
              start, wall_start, 0);
  limits.note(one, answer(429, {}, R"({"retry_after": 30})"), start, wall_start, 0);
  EXPECT_EQ(limits.turn(get, start).hold, Hold::route);
  EXPECT_EQ(limits.turn(put, start).hold, Hold::none);
  EXPECT_EQ(limits.turn(one, start).hold, Hold::route);
  EXPECT_EQ(limits.turn(routes::get_channel("1"), start).hold, Hold::none);
  EXPECT_EQ(limits.turn(two, start).hold, Hold::none);
}

TEST(RateLimits, ConsecutiveTooManyRequestsWaitLongerEachTimeUpToTheGiveUpBound) {
  RateLimits limits(Timings{}, ApiVersion::v6);
  const auto too_many = answer(429, {{"Retry-After", "1"}}, R"({"retry_after": null})");
  std::vector<milliseconds> waits;
  auto now = start;
  for (int earlier = 0; earlier < 10; ++earlier) {
    limits.note(one, too_many, now, wall_start, earlier);
    const auto turn = limits.turn(one, now);
    EXPECT_FALSE(turn.give_up) << earlier;
    waits.push_back(turn.wait);
    now += turn.wait;
  }
  EXPECT_EQ(waits, (std::vector<milliseconds>{250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
}

TEST(RateLimits, RefusedAnswersFillingTheWindowHoldEveryRouteUntilTheOldestLeaves) {
  Timings timings;
  timings.invalid_request_limit = 3;
  timings.invalid_request_window = 10s;
  RateLimits limits(timings, ApiVersion::v10);
  const auto shared = answer(429, {{"X-RateLimit-Scope", "shared"}}, R"({"retry_after": 0.1})");
  std::vector<bool> began;
  const std::vector<std::pair<milliseconds, net::Response>> answers = {
      {0s, answer(401, {})},
      {1s, shared},  // a shared limit's 429 is not counted
      {2s, answer(403, {})},
      {3s, answer(200, {})},
      {4s, answer(429, {}, R"({"retry_after": 0.1})")},  // the third: the window is full
      {5s, answer(401, {})},
  };
  for (const auto& [at, a] : answers)
    began.push_back(limits.note(one, a, start + at, wall_start, 0).invalid_hold_began);
  EXPECT_EQ(began, (std::vector<bool>{false, false, false, false, true, false}));
  // The window now holds the answers of 2 s, 4 s and 5 s: free once the first of them is 10 s old.
  const auto held = limits.turn(two, start + 5s);
  EXPECT_EQ(held.hold, Hold::invalid_requests);
  EXPECT_EQ(held.wait, 7s);
  EXPECT_EQ(held.give_up, false);
  EXPECT_EQ(limits.turn(two, start + 12s).hold, Hold::none);
}

TEST(RateLimits, RoutesArePassedOverOnceTheirLimitEnds) {
  RateLimits limits(Timings{}, ApiVersion::v10);
  limits.note(one, answer(200, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "1"}}),
              start, wall_start, 0);
  limits.note(two, answer(200, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "5"}}),
              start, wall_start, 0);
  EXPECT_EQ(limits.routes_held(start), 2u);
  EXPECT_TRUE(limits.holds(one.bucket, start));
  EXPECT_EQ(limits.routes_held(start + 2s), 1u);
  EXPECT_FALSE(limits.holds(one.bucket, start + 2s));
  EXPECT_EQ(limits.routes_held(start + 6s), 0u);
}

}  // namespace
}  // namespace marzipan::discord
