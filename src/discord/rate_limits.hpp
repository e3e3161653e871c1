#pragma once
// Discord's REST rate limits as bookkeeping only: what each answer says (a route's bucket spent, a
// 429's wait, the global limit, the count of refused requests) and, for a request about to go out,
// how long it must wait and for what. No I/O and no timers: every call takes the time it is.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "discord/protocol.hpp"
#include "discord/routes.hpp"
#include "discord/timings.hpp"
#include "net/https.hpp"

namespace marzipan::discord {

// One rate-limit wait as written in a header or a JSON number, counted in units of `unit_in_ms`
// milliseconds: absent (nullopt) unless the whole text is a finite number, else cut into
// [0, rate_limit_wait_ceiling].
std::optional<std::chrono::milliseconds> rate_limit_wait(std::string_view text, double unit_in_ms);

class RateLimits {
 public:
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;

  // `api_version` sets the unit of the waits Discord names: milliseconds under v6, seconds under
  // v10.
  RateLimits(Timings timings, ApiVersion api_version);

  // What holds a request back: of its route's bucket's limit, the global one (which holds no
  // interaction route) and the window of refused answers, the one that ends last.
  enum class Hold { none, route, global, invalid_requests };
  struct Turn {
    Hold hold = Hold::none;
    std::chrono::milliseconds wait{0};  // 0: it may go now
    bool give_up = false;               // the wait passes the give-up bound
  };
  Turn turn(const Route& route, Clock::time_point now) const;

  // What one answer to a request on `route` meant. `earlier_429s`: the 429s this same request got
  // just before, which stretch the least wait of another one.
  struct Noted {
    bool too_many_requests = false;   // a 429
    bool global = false;              // a 429 of the global limit
    bool invalid_hold_began = false;  // this answer filled the window of refused requests
  };
  Noted note(const Route& route, const net::Response& answer, Clock::time_point now,
             WallClock::time_point wall_now, int earlier_429s);

  // Buckets whose own limit still runs at `now`; those passed are forgotten.
  std::size_t routes_held(Clock::time_point now);
  bool holds(const std::string& bucket, Clock::time_point now) const;

 private:
  void hold(Clock::time_point& until, Clock::time_point now, std::chrono::milliseconds wait);
  void forget_passed(Clock::time_point now);
  // While the window is full: when its oldest refusal leaves it.
  std::optional<Clock::time_point> refusals_end() const;

  Timings timings_;
  ApiVersion api_version_;
  std::unordered_map<std::string, Clock::time_point> route_until_;  // by bucket
  Clock::time_point global_until_{};
  // When the latest answers 401, 403 or 429 came, at most invalid_request_limit of them.
  std::deque<Clock::time_point> refused_;
  Clock::time_point next_sweep_{};
};

}  // namespace marzipan::discord
