#include "discord/sharding.hpp"

#include <algorithm>

#include "discord/defaults.hpp"

namespace marzipan::discord {

namespace {

using std::chrono::milliseconds;

// An integer member of session_start_limit cut into [low, high]; `fallback` when it is missing
// or no integer.
std::int64_t bounded(const util::json::Document& answer, const char* name, std::int64_t low,
                     std::int64_t high, std::int64_t fallback) {
  const auto value = util::json::get_integer(answer, {"session_start_limit", name});
  return value ? std::clamp(value.value(), low, high) : fallback;
}

}  // namespace

Result<GatewayBot> gateway_bot_of(const util::json::Document& answer) {
  auto url = util::json::get_text(answer, {"url"});
  if (!url)
    return Result<GatewayBot>::failure("the gateway address answer has no url: " + url.error());
  constexpr auto ceiling = milliseconds(defaults::identify_budget_wait_ceiling).count();
  GatewayBot bot;
  bot.url = std::move(url).value();
  bot.limit.remaining = bounded(answer, "remaining", 0, INT64_MAX, 1);
  bot.limit.reset_after = milliseconds(bounded(answer, "reset_after", 0, ceiling, 0));
  bot.limit.max_concurrency =
      bounded(answer, "max_concurrency", 1, defaults::max_concurrency_limit, 1);
  bot.limit.total = bounded(answer, "total", 1, INT64_MAX, defaults::identify_budget_default);
  return bot;
}

milliseconds identify_wait(const Shard& shard, const StartLimit& limit, bool first_identify,
                           std::chrono::steady_clock::duration since_start,
                           std::chrono::steady_clock::duration since_limit,
                           milliseconds bucket_pause) {
  const auto left = [](std::chrono::steady_clock::duration until) {
    return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(until));
  };
  milliseconds wait{0};
  if (first_identify) {
    constexpr std::int64_t most_shards = 1 << 16;  // keeps the product far from overflow
    const auto bucket = std::clamp<std::int64_t>(shard.id, 0, most_shards) /
                        std::max<std::int64_t>(limit.max_concurrency, 1);
    wait = left(bucket_pause * bucket - since_start);
  }
  if (limit.remaining <= 0) wait = std::max(wait, left(limit.reset_after - since_limit));
  return wait;
}

}  // namespace marzipan::discord
