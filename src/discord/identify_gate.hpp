#pragma once
// The pacing of identifies that Discord enforces per bot: one identify per bucket (shard ID
// modulo max_concurrency) every five seconds, and a daily budget whose end resets the token. With
// a Redis shared by the fleet, each identify first takes its bucket's short lock there, so
// processes that start, crash or are sent op 9 at different moments never identify one bucket
// together; without it (or while it fails), the process spaces its own identifies. Resumes never
// pass through here.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "discord/defaults.hpp"
#include "discord/sharding.hpp"
#include "net/redis.hpp"
#include "util/loop.hpp"

namespace marzipan::discord {

struct IdentifyPacing {
  // Discord allows one identify per bucket in five seconds; a turn is given this much apart, and
  // the fleet's lock lives as long, the half second over covering a connection's opening between
  // a turn and its identify.
  std::chrono::milliseconds bucket_interval{defaults::identify_turn_spacing};
  std::chrono::milliseconds lock_life{defaults::identify_turn_spacing};
  std::chrono::milliseconds poll_interval{defaults::identify_lock_poll};
  // A lock that stays held past this (a Redis that answers nonsense) is waited for no longer:
  // the process's own spacing goes on alone.
  std::chrono::milliseconds longest_lock_wait{defaults::identify_longest_lock_wait};
  // At or below this many identifies left for the day, the bot waits for the reset instead.
  std::int64_t reserve = defaults::identify_reserve;
};

// The budget as GET gateway/bot gave it, and when.
struct IdentifyBudget {
  StartLimit limit;
  std::chrono::steady_clock::time_point asked{};
};

class IdentifyGate {
 public:
  // `redis`: the fleet's Redis, keys under `prefix`; none: this process alone.
  IdentifyGate(const boost::asio::any_io_executor& executor,
               std::optional<net::RedisEndpoint> redis, std::string prefix,
               IdentifyPacing pacing = {});

  // Returns when `shard` may identify: its budget above the reserve (else after Discord's reset,
  // with one error line), and its bucket's turn across the fleet or in this process. Counts the
  // identify against the budget it was given. On the loop.
  util::loop::Task<void> turn(Shard shard, IdentifyBudget budget);

  // The identifies left as this process knows them (the last answer less its own since); none
  // before an answer came.
  std::optional<std::int64_t> remaining() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The bucket an identify of `shard` belongs to: its ID modulo `max_concurrency`.
std::int64_t identify_bucket(const Shard& shard, std::int64_t max_concurrency);

}  // namespace marzipan::discord
