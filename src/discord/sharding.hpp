#pragma once
// Sharding: which shard of the bot this process runs, and the pacing of its identifies that
// Discord's session_start_limit (GET gateway/bot) asks for.
#include <chrono>
#include <cstdint>
#include <string>

#include "discord/protocol.hpp"
#include "util/json_path.hpp"
#include "util/result.hpp"

namespace marzipan::discord {

struct Shard {
  std::int64_t id = 0;
  std::int64_t count = 1;
};

// session_start_limit, every number bounded where it enters.
struct StartLimit {
  std::int64_t remaining = 1;                            // identifies left in the budget
  std::chrono::milliseconds reset_after{0};              // until the budget is whole again
  std::int64_t max_concurrency = 1;                      // shards that may identify in one bucket
  std::int64_t total = protocol::identify_daily_budget;  // the whole budget after the reset
};

// The answer of GET gateway/bot: the address, and its limit (the defaults when it has none).
struct GatewayBot {
  std::string url;
  StartLimit limit;
};
Result<GatewayBot> gateway_bot_of(const util::json::Document& answer);

// The wait before an identify: on the first one, the shard's bucket turn, floor(ID /
// max_concurrency) pauses after start; while the budget is spent, until it is whole again.
std::chrono::milliseconds identify_wait(const Shard& shard, const StartLimit& limit,
                                        bool first_identify,
                                        std::chrono::steady_clock::duration since_start,
                                        std::chrono::steady_clock::duration since_limit,
                                        std::chrono::milliseconds bucket_pause);

}  // namespace marzipan::discord
