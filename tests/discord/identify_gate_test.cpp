// The identify pacing: identifies of one bucket are spaced across processes sharing a real
// redis-server, and within a process when Redis is gone; the day's reserve is kept.
#include "discord/identify_gate.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "support/redis_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_loop.hpp"

namespace marzipan::discord {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short waits of the same shape as Discord's five seconds.
IdentifyPacing short_pacing() {
  IdentifyPacing pacing;
  pacing.bucket_interval = 300ms;
  pacing.lock_life = 330ms;
  pacing.poll_interval = 20ms;
  pacing.longest_lock_wait = 20s;
  return pacing;
}

std::optional<net::RedisEndpoint> local_redis(std::uint16_t port) {
  net::RedisEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = std::to_string(port);
  return endpoint;
}

IdentifyBudget budget(std::int64_t remaining, std::int64_t max_concurrency = 16,
                      std::chrono::milliseconds reset_after = 0ms) {
  IdentifyBudget given;
  given.limit.remaining = remaining;
  given.limit.max_concurrency = max_concurrency;
  given.limit.reset_after = reset_after;
  given.asked = Clock::now();
  return given;
}

// Each gate's identify of its shard, all started at once; when each was let through.
util::loop::Task<std::vector<Clock::time_point>> turns_at_once(
    std::vector<std::pair<IdentifyGate*, Shard>> turns, IdentifyBudget given) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto times = std::make_shared<std::vector<Clock::time_point>>();
  auto one = [](IdentifyGate* gate, Shard shard, IdentifyBudget b,
                std::shared_ptr<std::vector<Clock::time_point>> out) -> util::loop::Task<void> {
    co_await gate->turn(shard, b);
    out->push_back(Clock::now());
  };
  std::vector<std::future<void>> done;
  for (const auto& [gate, shard] : turns)
    done.push_back(
        boost::asio::co_spawn(executor, one(gate, shard, given, times), boost::asio::use_future));
  boost::asio::steady_timer timer(executor);
  for (int i = 0; i < 3000 && times->size() < turns.size(); ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(util::loop::use_tuple);
  }
  co_return *times;
}

std::vector<Clock::duration> gaps(std::vector<Clock::time_point> times) {
  std::sort(times.begin(), times.end());
  std::vector<Clock::duration> between;
  for (std::size_t i = 1; i < times.size(); ++i) between.push_back(times[i] - times[i - 1]);
  return between;
}

// Without a proxy of the machine's: Redis is reached directly.
struct Direct {
  Direct() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.unset(name);
  }
  testing::ScopedEnv env;
};

TEST(IdentifyGate, ProcessesSharingRedisIdentifyOneBucketApart) {
  const Direct direct;
  testing::RedisServer redis;
  // Three processes; shards 3, 19 and 35 share bucket 3 of 16. Shard 4 is another bucket.
  std::vector<std::unique_ptr<IdentifyGate>> fleet;
  for (int i = 0; i < 4; ++i)
    fleet.push_back(std::make_unique<IdentifyGate>(
        testing::test_executor(), local_redis(redis.port()), "fleet:", short_pacing()));
  const auto times = testing::run(turns_at_once(
      {{fleet[0].get(), {3, 48}}, {fleet[1].get(), {19, 48}}, {fleet[2].get(), {35, 48}}},
      budget(900)));
  ASSERT_EQ(times.size(), 3u);
  for (const auto gap : gaps(times)) EXPECT_GE(gap, 300ms);
  EXPECT_TRUE(redis.command({"PTTL", "fleet:identify:3"}));
  // Another bucket does not wait for bucket 3.
  const auto other = testing::run(turns_at_once({{fleet[3].get(), {4, 48}}}, budget(900)));
  EXPECT_EQ(other.size(), 1u);

  // With Redis gone, a process still spaces its own identifies of one bucket.
  redis.kill();
  const auto alone = testing::run(
      turns_at_once({{fleet[0].get(), {3, 48}}, {fleet[0].get(), {3, 48}}}, budget(900)));
  ASSERT_EQ(alone.size(), 2u);
  for (const auto gap : gaps(alone)) EXPECT_GE(gap, 300ms);
}

TEST(IdentifyGate, AtTheReserveTheResetIsWaitedForWithOneErrorLine) {
  IdentifyGate gate(testing::test_executor(), std::nullopt, "", short_pacing());
  ::testing::internal::CaptureStderr();
  const auto began = Clock::now();
  const auto times = testing::run(turns_at_once({{&gate, {0, 1}}}, budget(10, 1, 400ms)));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times.front() - began, 400ms);
  EXPECT_THAT(lines, ::testing::HasSubstr("[ERROR] gateway: the day's identify budget is at 10, "
                                          "at or below the reserve of 10"));
  EXPECT_EQ(gate.remaining(), 999);  // the whole budget after the reset, less this identify
  // Above the reserve no line, and the count goes down.
  ::testing::internal::CaptureStderr();
  testing::run(turns_at_once({{&gate, {0, 1}}}, budget(11)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(gate.remaining(), 10);
}

TEST(IdentifyGate, BucketsAreShardIdsModuloMaxConcurrency) {
  for (const auto& [id, concurrency, bucket] :
       std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{
           {0, 1, 0}, {5, 1, 0}, {10, 16, 10}, {17, 16, 1}, {3, 0, 0}, {-1, 4, 0}})
    EXPECT_EQ(identify_bucket({id, 100}, concurrency), bucket) << id << " " << concurrency;
}

}  // namespace
}  // namespace marzipan::discord
