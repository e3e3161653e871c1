#include "discord/rest.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <list>
#include <optional>
#include <set>
#include <unordered_map>

#include "settings.hpp"
#include "util/json_path.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/metrics.hpp"
#include "util/text.hpp"

namespace marzipan::discord {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using loop::Task;

std::string user_agent() {
  return "DiscordBot (" + std::string(settings::source_address) + ", " +
         std::string(settings::version) + ")";
}

bool is_snowflake(std::string_view id) {
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string message_body(std::string_view content) {
  boost::json::object body;
  body["content"] = content;
  body["tts"] = false;
  body["allowed_mentions"] = boost::json::object{{"parse", boost::json::array{"users"}}};
  return boost::json::serialize(body);
}

namespace {

using loop::use_tuple;
using std::chrono::milliseconds;

// A 429 that names no usable wait is tried again after this.
constexpr milliseconds too_many_requests_default_wait{1000};

// A wait of `count` milliseconds cut into [0, the ceiling], rounded up to whole milliseconds.
milliseconds clamped_wait(double count) {
  constexpr auto ceiling = milliseconds(settings::rate_limit_wait_ceiling);
  if (!(count > 0)) return milliseconds(0);
  if (count >= static_cast<double>(ceiling.count())) return ceiling;
  return milliseconds(static_cast<milliseconds::rep>(std::ceil(count)));
}

}  // namespace

std::optional<std::chrono::milliseconds> rate_limit_wait(std::string_view written,
                                                        double unit_in_ms) {
  const auto count = text::finite_number(written);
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
std::optional<milliseconds> wait_until_epoch(const net::Response& response) {
  const auto field = response.header("X-RateLimit-Reset");
  const auto epoch_seconds = field ? text::finite_number(*field) : std::nullopt;
  if (!epoch_seconds) return std::nullopt;
  const auto wall_now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return clamped_wait((*epoch_seconds - wall_now) * 1000.0);
}

// What a 429 body says: retry_after in units of `unit_in_ms` (a JSON number, whole or not), and
// whether the limit is the global one.
struct TooManyRequestsBody {
  std::optional<milliseconds> retry_after;
  bool global = false;
};

TooManyRequestsBody too_many_requests_body(const std::string& body, double unit_in_ms) {
  const auto document = json::parse(body);
  TooManyRequestsBody said;
  const auto global = json::get_value(document, {"global"});
  said.global = global && global.value()->is_bool() && global.value()->get_bool();
  const auto value = json::get_value(document, {"retry_after"});
  if (!value || !value.value()->is_number()) return said;
  const auto count = value.value()->to_number<double>();
  if (std::isfinite(count)) said.retry_after = clamped_wait(count * unit_in_ms);
  return said;
}

// API v6 gives Retry-After and a 429 body's retry_after in milliseconds, v10 in seconds (with a
// fraction); X-RateLimit-Reset-After is in seconds under both.
double retry_after_unit_ms(int api_version) { return api_version >= 10 ? 1000.0 : 1.0; }
constexpr double reset_after_unit_ms = 1000.0;

// The wait of a 429: the body's retry_after, else the Retry-After header, else a second. A wait
// of nothing counts as none, so a 429 is never tried again at once.
milliseconds too_many_requests_wait(const net::Response& response, const TooManyRequestsBody& body,
                                    int api_version) {
  for (const auto& wait :
       {body.retry_after, header_wait(response, "Retry-After", retry_after_unit_ms(api_version))}) {
    if (wait && wait->count() > 0) return *wait;
  }
  return too_many_requests_default_wait;
}

net::Response stopped_response() {
  net::Response stopped;
  stopped.failure = net::Failure::no_response;
  stopped.error = "the REST client stopped";
  return stopped;
}

}  // namespace

// The routes and limits are touched on the loop only; `stopping` is read from any thread too.
struct Rest::Impl : std::enable_shared_from_this<Rest::Impl> {
  // A queued message send: only its text and the 502 retries it has left; the request is made
  // when it goes out.
  struct Pending {
    std::string content;
    Clock::time_point received;  // of the message it answers
    int bad_gateway_retries_left = settings::bad_gateway_retries;
  };
  struct Route {
    explicit Route(std::string p) : path(std::move(p)) {}
    std::string path;  // under the API base
    std::deque<Pending> queue;
    Clock::time_point blocked_until{};
    bool pumping = false;  // its coroutine runs
    int calls = 0;         // call()s using it right now
  };
  using RoutePtr = std::shared_ptr<Route>;

  Impl(std::string auth, std::string base, Timings t, int version)
      : authorization(std::move(auth)),
        api_base(std::move(base)),
        timings(t),
        api_version(version) {}

  const std::string authorization;
  const std::string api_base;
  const Timings timings;
  const int api_version;
  std::atomic<bool> stopping{false};
  Clock::time_point global_blocked_until{};
  std::unordered_map<std::string, RoutePtr> routes;
  std::set<asio::steady_timer*> waits;  // every wait in progress, so that stop() ends them

  // Requests in flight and those waiting for one to end, first come first served; an ending
  // request hands its place to the first waiter.
  struct SlotWaiter {
    asio::steady_timer wake{loop::context(), Clock::time_point::max()};
    bool handed = false;
  };
  std::size_t sending = 0;
  std::list<SlotWaiter*> slot_waiters;

  RoutePtr route_for(const std::string& path) {
    auto& route = routes[path];
    if (!route) route = std::make_shared<Route>(path);
    return route;
  }

  // A route with nothing queued, no call and no limit running is forgotten.
  void forget_if_idle(const RoutePtr& route) {
    if (!route->queue.empty() || route->calls > 0 || route->pumping) return;
    const auto found = routes.find(route->path);
    if (found != routes.end() && found->second == route) routes.erase(found);
  }

  // Waits until `until`; false once stopped.
  Task<bool> wait_until(Clock::time_point until) {
    asio::steady_timer timer(loop::context(), until);
    waits.insert(&timer);
    co_await timer.async_wait(use_tuple);
    waits.erase(&timer);
    co_return !stopping;
  }

  // The moment the route may send next: its own limit, and every route's while sends wait.
  Clock::time_point turn_of(const Route& route, bool to_send) const {
    return to_send ? std::max(route.blocked_until, global_blocked_until) : route.blocked_until;
  }

  void note_limits(Route& route, const net::Response& response) {
    const auto hold = [](Clock::time_point& blocked, milliseconds wait) {
      blocked = std::max(blocked, Clock::now() + wait);
    };
    const auto remaining = response.header("X-RateLimit-Remaining");
    if (remaining && *remaining == "0") {
      // v10 prefers the relative reset, which no clock skew can move; v6 the epoch one.
      const auto after = header_wait(response, "X-RateLimit-Reset-After", reset_after_unit_ms);
      auto reset = api_version >= 10 && after ? after : wait_until_epoch(response);
      if (!reset) reset = after;
      if (reset) hold(route.blocked_until, *reset + timings.rate_limit_margin);
    }
    const bool global_header = response.header("X-RateLimit-Global").has_value();
    std::optional<milliseconds> wait;
    if (response.status == 429) {
      const auto body = too_many_requests_body(response.body, retry_after_unit_ms(api_version));
      wait = too_many_requests_wait(response, body, api_version);
      const bool global = global_header || body.global;
      metrics::count_rate_limited(global ? metrics::RateLimitScope::global
                                         : metrics::RateLimitScope::route);
      // v6 holds every route on the header alone, as it always did.
      if (global_header || (api_version >= 10 && body.global)) hold(global_blocked_until, *wait);
      hold(route.blocked_until, *wait);
      return;
    }
    wait = header_wait(response, "Retry-After", retry_after_unit_ms(api_version));
    if (global_header && wait) hold(global_blocked_until, *wait);
  }

  net::Request request(std::string method, const std::string& path, std::string body) const {
    net::Request r;
    r.method = std::move(method);
    r.url = api_base + path;
    r.headers = {{"Authorization", authorization},
                 {"User-Agent", user_agent()},
                 {"Content-Type", "application/json"}};
    r.body = std::move(body);
    r.timeout = timings.rest_timeout;
    r.max_redirects = 0;
    r.body_limit = settings::response_body_limit;
    return r;
  }

  // A place among the requests in flight; false once stopped.
  Task<bool> take_slot() {
    if (sending < timings.rest_sends_at_once) {
      ++sending;
      co_return true;
    }
    SlotWaiter waiter;
    const auto place = slot_waiters.insert(slot_waiters.end(), &waiter);
    waits.insert(&waiter.wake);
    co_await waiter.wake.async_wait(use_tuple);
    waits.erase(&waiter.wake);
    if (!waiter.handed) {  // woken by stop()
      slot_waiters.erase(place);
      co_return false;
    }
    if (stopping) {  // handed a place after stop() woke it: passed on, unused
      give_slot();
      co_return false;
    }
    co_return true;
  }

  void give_slot() {
    if (slot_waiters.empty()) {
      --sending;
      return;
    }
    SlotWaiter* next = slot_waiters.front();
    slot_waiters.pop_front();
    next->handed = true;
    next->wake.cancel();
  }

  // One try of a request: the answer, with the route's and the global limits noted; nothing when
  // a limit began while the request waited for its place in flight.
  Task<std::optional<net::Response>> attempt(Route& route, net::Request request) {
    if (!co_await take_slot()) co_return stopped_response();
    if (turn_of(route, true) > Clock::now()) {
      give_slot();
      co_return std::nullopt;
    }
    net::Response response;
    try {
      response = co_await net::fetch(std::move(request));
    } catch (...) {
      give_slot();
      throw;
    }
    give_slot();
    if (response.ok()) note_limits(route, response);
    co_return response;
  }

  static void count_reply(const net::Response& response, const Pending& sent) {
    if (!response.ok())
      metrics::count_reply_failed(metrics::ReplyFailure::no_response);
    else if (response.status >= 200 && response.status < 300)
      metrics::count_reply_sent(Clock::now() - sent.received);
    else
      metrics::count_reply_failed(metrics::ReplyFailure::rejected);
  }

  // Sends that will never go out: those waiting for a rate limit count as such.
  void count_dropped(const Route& route) const {
    const bool limited = turn_of(route, true) > Clock::now();
    for (std::size_t i = 0; i < route.queue.size(); ++i)
      metrics::count_reply_failed(limited ? metrics::ReplyFailure::rate_limited
                                          : metrics::ReplyFailure::dropped);
  }

  static bool try_again(const net::Response& response, int& bad_gateway_retries_left) {
    if (!response.ok()) return false;
    return response.status == 429 || (response.status == 502 && bad_gateway_retries_left-- > 0);
  }

  // The route's coroutine: its sends one after another, each after the limits allow it, then the
  // rest of its own limit; then the route is forgotten.
  static Task<void> pump(std::shared_ptr<Impl> self, RoutePtr route) {
    while (!self->stopping) {
      const auto until = self->turn_of(*route, !route->queue.empty());
      if (until > Clock::now()) {
        co_await self->wait_until(until);
        continue;  // the limits may have moved meanwhile
      }
      if (route->queue.empty()) break;
      auto sent = co_await self->attempt(
          *route, self->request("POST", route->path, message_body(route->queue.front().content)));
      if (self->stopping) break;
      if (!sent) continue;  // held by a limit that began meanwhile
      const net::Response& response = *sent;
      // A send tried again stays ahead of the route's later ones.
      if (!try_again(response, route->queue.front().bad_gateway_retries_left)) {
        count_reply(response, route->queue.front());
        route->queue.pop_front();
      }
    }
    self->end_pump(route);
  }

  void end_pump(const RoutePtr& route) {
    route->pumping = false;
    if (stopping) {
      count_dropped(*route);
      route->queue.clear();
    }
    forget_if_idle(route);
  }

  void start(const RoutePtr& route) {
    if (route->pumping) return;
    route->pumping = true;
    asio::co_spawn(loop::context(), pump(shared_from_this(), route),
                   [self = shared_from_this(), route](const std::exception_ptr& fault) {
                     if (!fault) return;
                     loop::report_fault("REST route", fault);
                     self->count_dropped(*route);
                     route->queue.clear();  // what it held is lost; the route starts afresh
                     self->end_pump(route);
                   });
  }

  void enqueue(std::string path, std::string content, Clock::time_point received) {
    if (stopping) {
      metrics::count_reply_failed(metrics::ReplyFailure::dropped);
      return;
    }
    auto route = route_for(path);
    if (route->queue.size() >= settings::rest_route_queue_limit) {
      log_error("rest", "too many sends waiting on " + path + "; one dropped");
      metrics::count_reply_failed(metrics::ReplyFailure::dropped);
      return;
    }
    route->queue.push_back(Pending{std::move(content), received});
    start(route);
  }

  static Task<net::Response> call(std::shared_ptr<Impl> self, std::string method,
                                  std::string path, std::string body) {
    auto route = self->route_for(path);
    ++route->calls;
    int bad_gateway_retries_left = settings::bad_gateway_retries;
    net::Response response = stopped_response();
    while (!self->stopping) {  // ends with a final answer, a failure or stop()
      const auto until = self->turn_of(*route, true);
      if (until > Clock::now()) {
        co_await self->wait_until(until);
        continue;
      }
      auto sent = co_await self->attempt(*route, self->request(method, path, body));
      if (!sent) continue;  // held by a limit that began meanwhile
      response = std::move(*sent);
      if (!try_again(response, bad_gateway_retries_left)) break;
      response = stopped_response();
    }
    --route->calls;
    self->start(route);  // outlives the call only as long as the route's limit runs
    co_return response;
  }

  void end_waits() {
    for (auto& [path, route] : routes) {
      count_dropped(*route);
      route->queue.clear();
    }
    for (auto* timer : waits) timer->cancel();
  }
};

Rest::Rest(std::string authorization, std::string api_base, Timings timings, int api_version)
    : impl_(std::make_shared<Impl>(std::move(authorization), std::move(api_base), timings,
                                   api_version)) {}

Rest::~Rest() { stop(); }

void Rest::stop() {
  impl_->stopping = true;
  if (loop::on_loop_thread()) {
    impl_->end_waits();
    return;
  }
  asio::post(loop::context(), [impl = impl_] { impl->end_waits(); });
}

asio::awaitable<net::Response> Rest::call(std::string method, std::string path,
                                          std::string body) {
  return Impl::call(impl_, std::move(method), std::move(path), std::move(body));
}

void Rest::post_message(std::string_view channel_id, std::string_view content,
                        Clock::time_point received) {
  if (!is_snowflake(channel_id) || impl_->stopping) {
    metrics::count_reply_failed(metrics::ReplyFailure::dropped);
    return;
  }
  std::string path = "channels/" + std::string(channel_id) + "/messages";
  if (loop::on_loop_thread()) {
    impl_->enqueue(std::move(path), std::string(content), received);
    return;
  }
  asio::post(loop::context(), [impl = impl_, path = std::move(path),
                               text = std::string(content), received]() mutable {
    impl->enqueue(std::move(path), std::move(text), received);
  });
}

std::size_t Rest::route_count() const {
  if (loop::on_loop_thread()) return impl_->routes.size();
  return asio::post(loop::context(),
                    asio::use_future([impl = impl_] { return impl->routes.size(); }))
      .get();
}

}  // namespace marzipan::discord
