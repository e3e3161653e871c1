// The shipped binary's identifies as Discord allows them: a fleet of one bucket sharing a Redis
// identifies at least five seconds apart however its processes start and whenever Discord ends
// their sessions; without Redis a process spaces its own; a budget at the reserve waits for its
// reset with one error line and the budget on /metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/fake_world.hpp"
#include "support/http_client.hpp"
#include "support/redis_server.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string redis_host = "redis.fleet.test";
// Shards 0, 16 and 32 of 48 are all bucket 0 of 16.
const std::string one_bucket =
    R"({"total":1000,"remaining":900,"reset_after":60000,"max_concurrency":16})";

std::vector<Clock::duration> gaps(std::vector<Clock::time_point> times) {
  std::sort(times.begin(), times.end());
  std::vector<Clock::duration> between;
  for (std::size_t i = 1; i < times.size(); ++i) between.push_back(times[i] - times[i - 1]);
  return between;
}

class Identifies : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& world : worlds) std::cerr << "bot " << world->bot().transcript();
  }
  FakeWorld& add_world(std::map<std::string, std::string> settings) {
    auto& world = *worlds.emplace_back(std::make_unique<FakeWorld>());
    world.discord.set_session_start_limit(one_bucket);
    world.set_bot_settings(std::move(settings));
    return world;
  }
  std::vector<std::unique_ptr<FakeWorld>> worlds;
};

TEST_F(Identifies, AFleetOfOneBucketIdentifiesFiveSecondsApartAtStartAndAfterOp9) {
  RedisServer redis;
  for (const char* shard : {"0/48", "16/48", "32/48"}) {
    FakeWorld& world = add_world(
        {{"MARZIPAN_SHARD", shard}, {"MARZIPAN_CACHE_URL", "redis://" + redis_host + ":6379"}});
    world.route(redis_host, redis.port());
  }
  // Started a second apart, as pods of a StatefulSet are.
  for (const auto& world : worlds) {
    world->start_bot();
    std::this_thread::sleep_for(1s);
  }
  for (const auto& world : worlds)
    ASSERT_TRUE(world->bot().wait_for_output("Bot is now running.", 40s));
  // Discord ends every session at once.
  for (const auto& world : worlds) ASSERT_TRUE(world->discord.send_op(9, "false"));
  std::vector<Clock::time_point> identified;
  for (const auto& world : worlds) {
    ASSERT_TRUE(world->discord.wait_until(
        [](const DiscordRecord& r) { return r.identifies.size() == 2; }, 60s));
    const auto times = world->discord.record().identify_times;
    identified.insert(identified.end(), times.begin(), times.end());
  }
  ASSERT_EQ(identified.size(), 6u);
  for (const auto gap : gaps(identified))
    EXPECT_GE(gap, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count();
}

TEST_F(Identifies, WithoutRedisAProcessSpacesItsOwnIdentifies) {
  // Redis is named but never answers: the process paces itself.
  FakeWorld& world = add_world(
      {{"MARZIPAN_SHARD", "0/1"}, {"MARZIPAN_CACHE_URL", "redis://" + redis_host + ":6379"}});
  world.cut_off(redis_host);
  ASSERT_TRUE(world.start_and_wait_running());
  for (std::size_t identifies = 2; identifies <= 3; ++identifies) {
    ASSERT_TRUE(world.discord.send_op(9, "false"));
    ASSERT_TRUE(world.discord.wait_until(
        [&](const DiscordRecord& r) { return r.identifies.size() == identifies; }, 30s));
  }
  for (const auto gap : gaps(world.discord.record().identify_times)) EXPECT_GE(gap, 5s);
}

TEST_F(Identifies, ABudgetAtTheReserveWaitsForItsResetWithOneLine) {
  FakeWorld& world = add_world({{"MARZIPAN_SHARD", "0/1"},
                                {"MARZIPAN_IDENTIFY_RESERVE", "10"},
                                {"MARZIPAN_METRICS_ADDR", "127.0.0.1:0"}});
  world.discord.set_session_start_limit(
      R"({"total":1000,"remaining":10,"reset_after":3000,"max_concurrency":1})");
  const auto started = Clock::now();
  world.start_bot();
  ASSERT_TRUE(world.bot().wait_for_output("Health check and metrics listening on", 20s));
  ASSERT_TRUE(world.bot().wait_for_output("Bot is now running.", 30s));
  const auto record = world.discord.record();
  ASSERT_EQ(record.identifies.size(), 1u);
  EXPECT_GE(record.identify_times[0] - started, 3s);
  EXPECT_THAT(world.bot().standard_error(),
              ::testing::HasSubstr("[ERROR] gateway: the day's identify budget is at 10, at or "
                                   "below the reserve of 10: waiting "));
  const auto port = port_after(world.bot().standard_output(),
                               "Health check and metrics listening on http://127.0.0.1:");
  ASSERT_TRUE(port);
  const auto metrics = http_get(*port, "/metrics");
  ASSERT_TRUE(metrics);
  // The whole budget after the reset, less the identify just made.
  EXPECT_THAT(metrics->body, ::testing::HasSubstr("\nmarzipan_gateway_identify_remaining 999\n"));
}

}  // namespace
}  // namespace marzipan::testing
