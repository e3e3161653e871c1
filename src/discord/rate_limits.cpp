#include "discord/rate_limits.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "discord/defaults.hpp"
#include "net/defaults.hpp"
#include "util/back_off.hpp"
#include "util/json_path.hpp"
#include "util/text.hpp"

namespace marzipan::discord {

namespace {

using std::chrono::milliseconds;

// A 429 that names no usable wait is tried again after this.
constexpr milliseconds too_many_requests_default_wait{1000};

// A wait of `count` milliseconds cut into [0, the ceiling], rounded up to whole milliseconds.
milliseconds clamped_wait(double count) {
  constexpr auto ceiling = milliseconds(net::defaults::rate_limit_wait_ceiling);
  if (!(count > 0)) return milliseconds(0);
  if (count >= static_cast<double>(ceiling.count())) return ceiling;
  return milliseconds(static_cast<milliseconds::rep>(std::ceil(count)));
}

}  // namespace

std::optional<std::chrono::milliseconds> rate_limit_wait(std::string_view written,
                                                         double unit_in_ms) {
  const auto count = util::text::finite_number(written);
  if (!count) return std::nullopt;
  return clamped_wait(*count * unit_in_ms);
}

namespace {

std::optional<milliseconds> header_wait(const net::Response& response, std::string_view name,
                                        double unit_in_ms) {
  const auto text = response.header(name);
  return text ? rate_limit_wait(*text, unit_in_ms) : std::nullopt;
}

// X-RateLimit-Reset is wall-clock epoch seconds; waits run on the steady clock.
std::optional<milliseconds> wait_until_epoch(const net::Response& response,
                                             RateLimits::WallClock::time_point wall_now) {
  const auto field = response.header("X-RateLimit-Reset");
  const auto epoch_seconds = field ? util::text::finite_number(*field) : std::nullopt;
  if (!epoch_seconds) return std::nullopt;
  const auto now_seconds = std::chrono::duration<double>(wall_now.time_since_epoch()).count();
  return clamped_wait((*epoch_seconds - now_seconds) * 1000.0);
}

// What a 429 body says: retry_after in units of `unit_in_ms` (a JSON number, whole or not), and
// whether the limit is the global one.
struct TooManyRequestsBody {
  std::optional<milliseconds> retry_after;
  bool global = false;
};

TooManyRequestsBody too_many_requests_body(const std::string& body, double unit_in_ms) {
  const auto document = util::json::parse(body);
  TooManyRequestsBody said;
  const auto global = util::json::get_value(document, {"global"});
  said.global = global && global.value()->is_bool() && global.value()->get_bool();
  const auto value = util::json::get_value(document, {"retry_after"});
  if (!value || !value.value()->is_number()) return said;
  const auto count = value.value()->to_number<double>();
  if (std::isfinite(count)) said.retry_after = clamped_wait(count * unit_in_ms);
  return said;
}

// API v6 gives Retry-After and a 429 body's retry_after in milliseconds, v10 in seconds (with a
// fraction); X-RateLimit-Reset-After is in seconds under both.
double retry_after_unit_ms(ApiVersion api_version) {
  return api_version == ApiVersion::v10 ? 1000.0 : 1.0;
}
constexpr double reset_after_unit_ms = 1000.0;

// The wait a 429 names: the body's retry_after, else the Retry-After header, else a second. A
// wait of nothing counts as none.
milliseconds too_many_requests_wait(const net::Response& response, const TooManyRequestsBody& body,
                                    ApiVersion api_version) {
  for (const auto& wait :
       {body.retry_after, header_wait(response, "Retry-After", retry_after_unit_ms(api_version))}) {
    if (wait && wait->count() > 0) return *wait;
  }
  return too_many_requests_default_wait;
}

// The least wait after a request's 429 that followed `earlier_429s` others: doubling from the
// first, never past `longest`.
milliseconds least_retry_wait(int earlier_429s, milliseconds longest) {
  return util::doubled_after(defaults::too_many_requests_first_wait, earlier_429s, longest);
}

// Discord counts these toward the ban of an address; a 429 of a shared resource's limit it does
// not.
bool counts_as_refused(const net::Response& answer) {
  if (answer.status == 401 || answer.status == 403) return true;
  return answer.status == 429 && answer.header("X-RateLimit-Scope") != "shared";
}

}  // namespace

RateLimits::RateLimits(Timings timings, ApiVersion api_version)
    : timings_(timings), api_version_(api_version) {}

RateLimits::Turn RateLimits::turn(const Route& route, Clock::time_point now) const {
  Turn turn;
  Clock::time_point until = now;
  const auto consider = [&](Clock::time_point held_until, Hold why) {
    if (held_until > until) {
      until = held_until;
      turn.hold = why;
    }
  };
  if (const auto found = route_until_.find(route.bucket); found != route_until_.end())
    consider(found->second, Hold::route);
  // Discord exempts interaction routes from the global limit; their route's own still holds.
  if (!route.interaction()) consider(global_until_, Hold::global);
  if (const auto refused_until = refusals_end()) consider(*refused_until, Hold::invalid_requests);
  turn.wait = std::chrono::ceil<milliseconds>(until - now);
  turn.give_up = turn.wait > timings_.rate_limit_give_up;
  return turn;
}

void RateLimits::hold(Clock::time_point& until, Clock::time_point now, milliseconds wait) {
  until = std::max(until, now + wait);
}

RateLimits::Noted RateLimits::note(const Route& route, const net::Response& answer,
                                   Clock::time_point now, WallClock::time_point wall_now,
                                   int earlier_429s) {
  forget_passed(now);
  Noted noted;
  if (counts_as_refused(answer) && timings_.invalid_request_limit > 0) {
    const auto holding = [&] { return refusals_end().value_or(now) > now; };
    const bool was_holding = holding();
    refused_.push_back(now);
    while (refused_.size() > timings_.invalid_request_limit) refused_.pop_front();
    noted.invalid_hold_began = !was_holding && holding();
  }
  const auto remaining = answer.header("X-RateLimit-Remaining");
  if (remaining && *remaining == "0") {
    // v10 prefers the relative reset, which no clock skew can move; v6 the epoch one.
    const auto after = header_wait(answer, "X-RateLimit-Reset-After", reset_after_unit_ms);
    auto reset =
        api_version_ == ApiVersion::v10 && after ? after : wait_until_epoch(answer, wall_now);
    if (!reset) reset = after;
    if (reset) hold(route_until_[route.bucket], now, *reset + timings_.rate_limit_margin);
  }
  // X-RateLimit-Global means something on a 429 only.
  if (answer.status != 429) return noted;
  noted.too_many_requests = true;
  const auto body = too_many_requests_body(answer.body, retry_after_unit_ms(api_version_));
  const auto named = too_many_requests_wait(answer, body, api_version_);
  const bool global_header = answer.header("X-RateLimit-Global").has_value();
  noted.global = global_header || body.global;
  // v6 holds every route on the header alone, as it always did.
  if (global_header || (api_version_ == ApiVersion::v10 && body.global))
    hold(global_until_, now, named);
  hold(route_until_[route.bucket], now,
       std::max(named, least_retry_wait(earlier_429s, timings_.rate_limit_give_up)));
  return noted;
}

std::optional<RateLimits::Clock::time_point> RateLimits::refusals_end() const {
  if (timings_.invalid_request_limit == 0 || refused_.size() < timings_.invalid_request_limit)
    return std::nullopt;
  return refused_.front() + timings_.invalid_request_window;
}

void RateLimits::forget_passed(Clock::time_point now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + std::chrono::seconds(1);
  std::erase_if(route_until_, [now](const auto& entry) { return entry.second <= now; });
}

std::size_t RateLimits::routes_held(Clock::time_point now) {
  std::erase_if(route_until_, [now](const auto& entry) { return entry.second <= now; });
  return route_until_.size();
}

bool RateLimits::holds(const std::string& bucket, Clock::time_point now) const {
  const auto found = route_until_.find(bucket);
  return found != route_until_.end() && found->second > now;
}

}  // namespace marzipan::discord
