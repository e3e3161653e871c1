#include "discord/identify_gate.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <vector>

#include "util/log.hpp"
#include "util/random.hpp"

namespace marzipan::discord {

using Clock = std::chrono::steady_clock;

struct IdentifyGate::State {
  State(const boost::asio::any_io_executor& on, std::optional<net::RedisEndpoint> endpoint,
        std::string key_prefix, IdentifyPacing with)
      : executor(on), prefix(std::move(key_prefix)), pacing(with) {
    if (endpoint) redis.emplace(on, std::move(*endpoint), net::RedisLimits{});
  }

  boost::asio::any_io_executor executor;
  std::optional<net::RedisClient> redis;
  std::string prefix;
  IdentifyPacing pacing;
  // Per bucket, the spacing this process keeps on its own: the slot the latest identify took
  // (identifies queue one behind another) and when the latest one was let through.
  struct Bucket {
    Clock::time_point reserved{};
    Clock::time_point let_through{};
  };
  std::unordered_map<std::int64_t, Bucket> buckets;
  std::optional<std::int64_t> remaining;
  Clock::time_point budget_asked{};
};

namespace {

util::loop::Task<void> wait_until(boost::asio::any_io_executor executor, Clock::time_point until) {
  if (until <= Clock::now()) co_return;
  boost::asio::steady_timer timer(executor, until);
  co_await timer.async_wait(util::loop::use_tuple);
}

// The day's budget at or below the reserve: the reset is waited for, and the budget is whole
// again after it.
util::loop::Task<void> keep_the_reserve(std::shared_ptr<IdentifyGate::State> state,
                                        IdentifyBudget budget) {
  if (!state->remaining || *state->remaining > state->pacing.reserve) co_return;
  const auto reset = budget.asked + budget.limit.reset_after;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(
      std::max(Clock::duration::zero(), reset - Clock::now()));
  log_error("gateway", "the day's identify budget is at " + std::to_string(*state->remaining) +
                           ", at or below the reserve of " + std::to_string(state->pacing.reserve) +
                           ": waiting " + std::to_string(wait.count()) + " s for Discord's reset");
  co_await wait_until(state->executor, reset);
  state->remaining = budget.limit.total;
}

// The bucket's lock in the fleet's Redis: taken, or not to be had (Redis failed, or kept it held
// past the longest wait), when this returns.
util::loop::Task<void> take_bucket_lock(std::shared_ptr<IdentifyGate::State> state,
                                        std::int64_t bucket) {
  const std::string key = state->prefix + "identify:" + std::to_string(bucket);
  const auto give_up = Clock::now() + state->pacing.longest_lock_wait;
  const std::string stamp =
      std::to_string(util::random::below(util::random::of(state->executor), INT64_MAX));
  while (Clock::now() < give_up) {
    std::vector<std::string> command{"SET", key,  stamp,
                                     "NX",  "PX", std::to_string(state->pacing.lock_life.count())};
    const auto taken = co_await state->redis->command(std::move(command));
    if (!taken) {
      log_warning("gateway", "the fleet's identify lock could not be had: " + taken.error() +
                                 "; spacing this process's identifies alone");
      co_return;
    }
    if (taken.value().kind == net::RedisReply::Kind::status && taken.value().text == "OK")
      co_return;
    co_await wait_until(state->executor, Clock::now() + state->pacing.poll_interval);
  }
  log_warning("gateway",
              "the fleet's identify lock stayed held; spacing this process's "
              "identifies alone");
}

util::loop::Task<void> take_turn(std::shared_ptr<IdentifyGate::State> state, Shard shard,
                                 IdentifyBudget budget) {
  if (budget.asked != Clock::time_point{} && budget.asked > state->budget_asked) {
    state->budget_asked = budget.asked;
    state->remaining = budget.limit.remaining;
  }
  co_await keep_the_reserve(state, budget);
  const std::int64_t bucket = identify_bucket(shard, budget.limit.max_concurrency);
  // The slot is taken before the wait, so identifies of one bucket here queue one behind another;
  // the one before may have been let through a little after its slot, which is waited out too.
  const auto interval = state->pacing.bucket_interval;
  const bool first = !state->buckets.contains(bucket);
  auto& times = state->buckets[bucket];
  const auto slot = first ? Clock::now() : std::max(Clock::now(), times.reserved + interval);
  times.reserved = slot;
  co_await wait_until(state->executor, slot);
  if (!first) co_await wait_until(state->executor, state->buckets[bucket].let_through + interval);
  if (state->redis) co_await take_bucket_lock(state, bucket);
  auto& let_through = state->buckets[bucket].let_through;
  let_through = std::max(let_through, Clock::now());
  if (state->remaining) *state->remaining = std::max<std::int64_t>(*state->remaining - 1, 0);
}

}  // namespace

IdentifyGate::IdentifyGate(const boost::asio::any_io_executor& executor,
                           std::optional<net::RedisEndpoint> redis, std::string prefix,
                           IdentifyPacing pacing)
    : state_(std::make_shared<State>(executor, std::move(redis), std::move(prefix), pacing)) {}

util::loop::Task<void> IdentifyGate::turn(Shard shard, IdentifyBudget budget) {
  return take_turn(state_, shard, budget);
}

std::optional<std::int64_t> IdentifyGate::remaining() const { return state_->remaining; }

std::int64_t identify_bucket(const Shard& shard, std::int64_t max_concurrency) {
  return std::max<std::int64_t>(shard.id, 0) % std::max<std::int64_t>(max_concurrency, 1);
}

}  // namespace marzipan::discord
