// The shipped binary against services that answer badly on purpose: each hostile answer is
// survived, and the bot is still alive and answering afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_world.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string not_found = "I couldn't find that, sauce?";

std::string hello_with_interval(const std::string& interval) {
  return R"({"op":10,"d":{"heartbeat_interval":)" + interval + "}}";
}

// A listing of one qualifying post, padded with white space to `size` bytes.
std::string padded_listing(std::size_t size) {
  std::string body =
      R"({"kind":"Listing","data":{"dist":1,"children":[{"data":{"post_hint":"image","url":"https://i.redd.it/x.jpg"}}]}})";
  body.resize(std::max(size, body.size()), ' ');
  return body;
}

std::size_t posts_to(const FakeWorld& world, const std::string& channel) {
  std::size_t count = 0;
  for (const auto& post : world.discord.record().posts)
    if (reply_of(post).channel == channel) ++count;
  return count;
}

struct Hostile {
  const char* name;
  std::function<void(FakeWorld&)> provoke_and_check;
};

void PrintTo(const Hostile& hostile, std::ostream* out) { *out << hostile.name; }

// The gateway's next connection opens with `first_frame` instead of a usable Hello; the bot fails
// that attempt, and once the gateway behaves again it resumes.
Hostile bad_hello(const char* name, const std::string& interval) {
  return {
      name, [interval](FakeWorld& world) {
        world.discord.set_first_frame(hello_with_interval(interval));
        ASSERT_TRUE(world.discord.drop_connection());
        ASSERT_TRUE(world.discord.wait_until(
            [](const DiscordRecord& r) { return r.upgrades.size() >= 2; }, 20s));
        world.discord.set_first_frame(std::nullopt);
        ASSERT_TRUE(world.discord.wait_until(
            [](const DiscordRecord& r) { return !r.resumes.empty() && r.connections_live == 1; },
            30s));
      }};
}

// A 429 on the next message POST with this Retry-After and a body without a usable retry_after:
// the bot waits a bounded time instead of hammering the route.
Hostile too_many_requests(const char* name, const std::string& retry_after) {
  return {name, [retry_after](FakeWorld& world) {
            world.discord.push_post_reply(HttpReply{
                429,
                {{"Retry-After", retry_after}, {"Content-Type", "application/json"}},
                R"({"message":"You are being rate limited.","retry_after":null,"global":false})"});
            ASSERT_TRUE(world.say("m.roll", "800"));
            ASSERT_TRUE(world.discord.wait_until(
                [](const DiscordRecord& r) { return !r.posts.empty(); }, 10s));
            // Whatever the wait comes to, the route is not tried again and again.
            const auto first = world.discord.record().posts.size();
            world.discord.wait_until(
                [first](const DiscordRecord& r) { return r.posts.size() > first + 5; }, 2s);
            EXPECT_LE(posts_to(world, "800"), 3u);
          }};
}

// The listing of the word "hostile"; `unreadable` when the bot must report it could not read it.
Hostile listing(const char* name, FakeReply reply, bool unreadable) {
  return {name, [reply, unreadable](FakeWorld& world) {
            world.reddit.serve_listing("hostile", reply);
            EXPECT_EQ(world.ask("m.hostile", "810", 30s), not_found);
            if (unreadable) {
              // An answer that could not be read whole is not kept.
              EXPECT_FALSE(std::filesystem::exists(world.directory() / "cache" / "hostile"));
              // The reply may reach the fake before the line reaches this process.
              EXPECT_TRUE(world.bot().wait_for_output("Error reading response from reddit, ", 10s))
                  << world.bot().standard_output();
            }
          }};
}

FakeReply huge_dist(const std::string& dist) {
  FakeReply reply;
  reply.body = R"({"kind":"Listing","data":{"dist":)" + dist + R"(,"children":[]}})";
  return reply;
}

Hostile invalid_session(const char* name, bool resumable) {
  return {name, [resumable](FakeWorld& world) {
            ASSERT_TRUE(world.discord.send_op(9, resumable ? "true" : "false"));
            ASSERT_TRUE(world.discord.wait_until(
                [resumable](const DiscordRecord& r) {
                  return (resumable ? r.resumes.size() == 1 : r.identifies.size() == 2) &&
                         r.connections_live == 1;
                },
                20s));
          }};
}

std::vector<Hostile> hostile_cases() {
  FakeReply over_limit;
  over_limit.body = padded_listing(9u << 20);
  FakeReply bomb;
  bomb.body = padded_listing(64u << 20);  // white space compresses about a thousandfold
  bomb.gzip = true;
  FakeReply slow;
  slow.body = padded_listing(100);
  slow.stall_body = 10s;
  return {
      bad_hello("HeartbeatIntervalZero", "0"),
      bad_hello("HeartbeatIntervalOverflowingADuration", "10000000000000"),
      bad_hello("HeartbeatIntervalLargestInteger", "9223372036854775807"),
      bad_hello("HeartbeatIntervalWithAFraction", "41250.5"),
      too_many_requests("RetryAfterInfinite", "inf"),
      too_many_requests("RetryAfterNotANumber", "nan"),
      too_many_requests("RetryAfterHuge", "1e300"),
      too_many_requests("RetryAfterNegative", "-1"),
      listing("DistOfTenToTheEighteen", huge_dist("1000000000000000000"), false),
      listing("DistOfTheLargestInteger", huge_dist("9223372036854775807"), false),
      listing("BodyOverTheLimit", over_limit, true),
      listing("GzipBomb", bomb, true),
      listing("StalledBody", slow, true),
      invalid_session("InvalidSessionResumable", true),
      invalid_session("InvalidSessionNotResumable", false),
  };
}

class HostileAnswers : public ::testing::TestWithParam<Hostile> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.start_and_wait_running()) << world.bot().standard_error();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "bot " << world.bot().transcript();
  }
  FakeWorld world;
};

TEST_P(HostileAnswers, AreSurvivedAndTheBotStillAnswers) {
  ASSERT_TRUE(world.ask("m.roll", "500").has_value());
  GetParam().provoke_and_check(world);
  EXPECT_FALSE(world.bot().wait(0ms).has_value()) << "the bot ended";
  EXPECT_THAT(world.ask("m.roll", "900", 30s), ::testing::Optional(HasSubstr("rolls a number")));
}

INSTANTIATE_TEST_SUITE_P(Table, HostileAnswers, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& named) { return std::string(named.param.name); });

}  // namespace
}  // namespace marzipan::testing
