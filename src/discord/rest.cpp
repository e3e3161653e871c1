#include "discord/rest.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <unordered_map>

#include "discord/defaults.hpp"
#include "discord/metrics.hpp"
#include "discord/protocol.hpp"
#include "net/defaults.hpp"
#include "util/async_semaphore.hpp"
#include "util/defaults.hpp"
#include "util/latch.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/text.hpp"

namespace marzipan::discord {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using util::loop::Task;

std::string user_agent() {
  return "DiscordBot (" + std::string(util::defaults::source_address) + ", " +
         std::string(util::defaults::version) + ")";
}

bool is_snowflake(std::string_view id) { return !id.empty() && util::text::all_digits(id); }

Result<std::string> snowflake_at(const boost::json::object& object, std::string_view key) {
  const boost::json::value* v = object.if_contains(key);
  if (!v || !v->is_string() || !is_snowflake(v->get_string()) ||
      v->get_string().size() > protocol::snowflake_length_limit)
    return Result<std::string>::failure("no usable " + std::string(key));
  return std::string(v->get_string());
}

namespace {

// Whether a message create sends `nonce` (and so may be repeated harmlessly).
bool nonce_usable(std::string_view nonce) {
  return !nonce.empty() && util::text::characters(nonce) <= protocol::nonce_length_limit;
}

}  // namespace

std::string message_body(std::string_view content, std::string_view nonce) {
  // The object lives only to be written out: its few members take no allocation of their own.
  alignas(std::max_align_t) unsigned char storage[1024];
  boost::json::monotonic_resource resource(storage, sizeof storage);
  boost::json::object body(&resource);
  body["content"] = util::text::first_characters(content, protocol::message_length_limit);
  body["tts"] = false;
  body["allowed_mentions"] = boost::json::object{{"parse", boost::json::array{"users"}}};
  if (nonce_usable(nonce)) {
    body["nonce"] = nonce;
    body["enforce_nonce"] = true;
  }
  return boost::json::serialize(body);
}

namespace {

using std::chrono::milliseconds;
using util::loop::use_tuple;

net::Response failed_response(std::string why) {
  net::Response failed;
  failed.failure = net::Failure::no_response;
  failed.error = std::move(why);
  return failed;
}

net::Response stopped_response() { return failed_response("the REST client stopped"); }

std::string seconds_text(milliseconds wait) {
  return std::to_string((wait.count() + 999) / 1000) + " s";
}

std::string what_holds(RateLimits::Hold hold, bool after_429) {
  switch (hold) {
    case RateLimits::Hold::route: return after_429 ? "a retry after 429" : "the route's rate limit";
    case RateLimits::Hold::global: return "the global rate limit";
    case RateLimits::Hold::invalid_requests:
      return "the limit of answers 401, 403 and 429 in a window";
    case RateLimits::Hold::none: break;
  }
  return "nothing";
}

// How one request's exchanges ended.
enum class End { answered, gave_up, stopped };
struct Exchanged {
  End end = End::stopped;
  net::Response response = stopped_response();
};

}  // namespace

// The queues, limits and waits are touched on the loop only; `stopping` is read from any thread.
struct Rest::Impl : std::enable_shared_from_this<Rest::Impl> {
  // A queued message send; the request is made when it goes out.
  struct QueuedSend {
    std::string content;
    std::string nonce;
    Clock::time_point received;  // of the message it answers
  };
  // A route's sends waiting; its coroutine runs exactly while the queue is in `queues`.
  struct Queue {
    Route route;
    std::deque<QueuedSend> sends;
  };

  Impl(const asio::any_io_executor& loop_executor, std::string auth, std::string base, Timings t,
       ApiVersion version)
      : executor(loop_executor),
        authorization(std::move(auth)),
        api_base(std::move(base)),
        timings(t),
        limits(t, version),
        in_flight(loop_executor, t.rest_sends_at_once),
        interactions_in_flight(loop_executor, t.rest_interactions_at_once),
        lookups_in_flight(loop_executor, defaults::rest_lookups_at_once) {}

  const asio::any_io_executor executor;
  const std::string authorization;
  const std::string api_base;
  const Timings timings;
  std::atomic<bool> stopping{false};
  RateLimits limits;
  util::AsyncSemaphore in_flight;  // requests in flight over all routes but the interactions'
  util::AsyncSemaphore interactions_in_flight;    // interaction callbacks and webhook requests
  util::AsyncSemaphore lookups_in_flight;         // channel lookups
  std::unordered_map<std::string, Queue> queues;  // by bucket
  std::shared_ptr<util::InFlight> sends_counted;  // one for each route with sends queued
  util::Latch stopped{executor};  // released by stop(), which ends every limit wait at once

  // Waits for `wait`; false once stopped.
  Task<bool> wait_for(milliseconds wait) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor, wait);
    co_await (timer.async_wait(use_tuple) || stopped.wait());
    co_return !stopping;
  }

  net::Request request(const Route& route, std::string body, bool replay_safe) const {
    net::Request r;
    r.method = route.method;
    r.url.reserve(api_base.size() + route.path.size());
    r.url.append(api_base).append(route.path);
    r.headers = {{"Authorization", authorization},
                 {"User-Agent", user_agent()},
                 {"Content-Type", "application/json"}};
    r.body = std::move(body);
    r.timeout = timings.rest_timeout;
    r.max_redirects = 0;
    r.replay_safe = replay_safe;
    return r;
  }

  util::AsyncSemaphore& places_of(const Route& route) {
    switch (route.places) {
      case Places::interaction: return interactions_in_flight;
      case Places::lookup: return lookups_in_flight;
      case Places::shared: break;
    }
    return in_flight;
  }

  void note(const Route& route, const net::Response& response, int earlier_429s) {
    const auto noted =
        limits.note(route, response, Clock::now(), std::chrono::system_clock::now(), earlier_429s);
    if (noted.too_many_requests)
      count_rate_limited(executor, noted.global ? RateLimitScope::global : RateLimitScope::route);
    if (noted.invalid_hold_began) {
      count_invalid_request_hold(executor);
      log_warning("rest", std::to_string(timings.invalid_request_limit) +
                              " answers 401, 403 or 429 within " +
                              seconds_text(timings.invalid_request_window) +
                              "; every REST request waits until that window allows again");
    }
  }

  // The one attempt loop: a request on `route`, tried until it has a final answer, with the rate
  // limits' waits, a place among the requests in flight, the 429 retries and those of a 502. A
  // wait past the give-up bound ends it at once. A request that is harmless to repeat goes out
  // once more when no answer came (the connection cut, the time-out).
  static Task<Exchanged> exchange(std::shared_ptr<Impl> self, Route route, std::string body,
                                  bool replay_safe) {
    int too_many_requests = 0;  // in a row
    int bad_gateway_retries_left = defaults::bad_gateway_retries;
    bool repeated = false;
    util::AsyncSemaphore& places = self->places_of(route);
    while (!self->stopping) {
      const auto turn = self->limits.turn(route, Clock::now());
      const std::string what = what_holds(turn.hold, too_many_requests > 0);
      if (turn.give_up) {
        log_error("rest", route.shown + " given up: " + what + " holds it for " +
                              seconds_text(turn.wait) + ", past " +
                              seconds_text(self->timings.rate_limit_give_up));
        co_return Exchanged{End::gave_up,
                            failed_response("rate limited for " + seconds_text(turn.wait) + " (" +
                                            what + "), past the REST client's bound")};
      }
      if (turn.wait.count() > 0) {
        if (turn.wait > defaults::rest_long_wait_notice)
          log_info("rest", route.shown + " waits " + seconds_text(turn.wait) + " for " + what);
        if (!co_await self->wait_for(turn.wait)) break;
        continue;  // the limits may have moved meanwhile
      }
      const auto queued_at = Clock::now();
      auto permit = co_await places.acquire();
      if (!permit || self->stopping) break;
      const auto queued_for = std::chrono::ceil<milliseconds>(Clock::now() - queued_at);
      if (queued_for > defaults::rest_long_wait_notice)
        log_info("rest", route.shown + " waited " + seconds_text(queued_for) +
                             " for a place among the requests in flight");
      if (self->limits.turn(route, Clock::now()).wait.count() > 0)
        continue;  // a limit began while it waited for its place
      auto response = co_await net::fetch(self->request(route, body, replay_safe));
      if (self->stopping) break;
      if (!response.ok()) {
        if (replay_safe && !repeated && response.failure == net::Failure::no_response) {
          repeated = true;
          log_warning("rest",
                      route.shown + " got no answer (" + response.error + "); sent once more");
          continue;
        }
        co_return Exchanged{End::answered, std::move(response)};
      }
      // Noted before the place is handed on, so the next request sees the limits it began.
      self->note(route, response, too_many_requests);
      permit->reset();
      if (response.status == 429) {
        ++too_many_requests;
        continue;
      }
      too_many_requests = 0;
      if (response.status == 502 && bad_gateway_retries_left-- > 0) continue;
      co_return Exchanged{End::answered, std::move(response)};
    }
    co_return Exchanged{};
  }

  void count_reply(const Exchanged& sent, const QueuedSend& reply) const {
    const auto& response = sent.response;
    if (sent.end == End::gave_up)
      count_reply_failed(executor, ReplyFailure::rate_limited);
    else if (!response.ok())
      count_reply_failed(executor, ReplyFailure::no_response);
    else if (response.status >= 200 && response.status < 300)
      count_reply_sent(executor, Clock::now() - reply.received);
    else
      count_reply_failed(executor, ReplyFailure::rejected);
  }

  // Sends that will never go out: those waiting for a rate limit count as such.
  void count_dropped(const Queue& queue) const {
    const bool limited = limits.turn(queue.route, Clock::now()).wait.count() > 0;
    for (std::size_t i = 0; i < queue.sends.size(); ++i)
      count_reply_failed(executor, limited ? ReplyFailure::rate_limited : ReplyFailure::dropped);
  }

  // The route's coroutine: its sends one after another, then the queue is forgotten.
  static Task<void> pump(std::shared_ptr<Impl> self, std::string bucket) {
    Queue& queue = self->queues.at(bucket);
    while (!self->stopping && !queue.sends.empty()) {
      const QueuedSend& front = queue.sends.front();
      // Discord answers a repeat of a create whose nonce it enforces with the first message.
      auto sent = co_await exchange(self, queue.route, message_body(front.content, front.nonce),
                                    nonce_usable(front.nonce));
      if (sent.end == End::stopped) break;
      self->count_reply(sent, queue.sends.front());
      queue.sends.pop_front();
    }
    self->end_pump(bucket);
  }

  void end_pump(const std::string& bucket) {
    const auto found = queues.find(bucket);
    if (found == queues.end()) return;
    count_dropped(found->second);
    queues.erase(found);
    if (sends_counted) sends_counted->done();
  }

  void enqueue(Route route, QueuedSend send) {
    if (stopping) {
      count_reply_failed(executor, ReplyFailure::dropped);
      return;
    }
    const auto [place, created] = queues.try_emplace(route.bucket);
    if (created) place->second.route = route;
    auto& sends = place->second.sends;
    if (sends.size() >= defaults::rest_route_queue_limit) {
      log_warning("rest", "too many sends waiting on " + route.shown + "; one dropped");
      count_reply_failed(executor, ReplyFailure::dropped);
      return;
    }
    sends.push_back(std::move(send));
    if (!created) return;
    if (sends_counted) sends_counted->add();
    asio::co_spawn(
        executor, pump(shared_from_this(), route.bucket),
        [self = shared_from_this(), bucket = route.bucket](const std::exception_ptr& fault) {
          if (!fault) return;
          util::loop::report_fault("REST route", fault);
          self->end_pump(bucket);  // what it held is lost; the route starts afresh
        });
  }

  static Task<net::Response> call(std::shared_ptr<Impl> self, Route route, std::string body) {
    const bool replay_safe = route.repeat_harmless;
    auto sent = co_await exchange(self, std::move(route), std::move(body), replay_safe);
    co_return std::move(sent.response);
  }

  std::size_t route_count() {
    const auto now = Clock::now();
    std::size_t count = limits.routes_held(now);
    for (const auto& [bucket, queue] : queues)
      if (!limits.holds(bucket, now)) ++count;
    return count;
  }

  void end_waits() {
    for (auto& [bucket, queue] : queues) {
      count_dropped(queue);
      queue.sends.clear();
    }
    stopped.release();
    in_flight.close();
    interactions_in_flight.close();
    lookups_in_flight.close();
  }
};

Rest::Rest(const asio::any_io_executor& executor, std::string authorization, std::string api_base,
           Timings timings, ApiVersion api_version)
    : impl_(std::make_shared<Impl>(executor, std::move(authorization), std::move(api_base), timings,
                                   api_version)) {}

Rest::~Rest() { stop(); }

void Rest::stop() {
  impl_->stopping = true;
  asio::dispatch(impl_->executor, [impl = impl_] { impl->end_waits(); });
}

asio::awaitable<net::Response> Rest::call(Route route, std::string body) {
  return Impl::call(impl_, std::move(route), std::move(body));
}

void Rest::post_message(std::string_view channel_id, std::string_view content,
                        std::string_view nonce, Clock::time_point received) {
  if (!is_snowflake(channel_id) || impl_->stopping) {
    count_reply_failed(impl_->executor, ReplyFailure::dropped);
    return;
  }
  Impl::QueuedSend send{std::string(content), std::string(nonce), received};
  asio::dispatch(impl_->executor, [impl = impl_, route = routes::create_message(channel_id),
                                   send = std::move(send)]() mutable {
    impl->enqueue(std::move(route), std::move(send));
  });
}

void Rest::count_sends_in(std::shared_ptr<util::InFlight> counter) {
  impl_->sends_counted = std::move(counter);
}

std::size_t Rest::route_count() const { return impl_->route_count(); }

}  // namespace marzipan::discord
