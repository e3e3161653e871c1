#include "discord/rest.hpp"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "settings.hpp"
#include "util/json_path.hpp"

namespace marzipan::discord {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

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

std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Clock::duration milliseconds_from(double count) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(std::max(count, 0.0)));
}

// X-RateLimit-Reset is wall-clock epoch seconds; waits run on the steady clock.
Clock::time_point steady_from_epoch_seconds(double epoch_seconds) {
  const auto wall_now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return Clock::now() + milliseconds_from((epoch_seconds - wall_now) * 1000.0);
}

// retry_after of a 429 body, in milliseconds (a JSON number, whole or not).
std::optional<double> body_retry_after(const std::string& body) {
  const auto document = json::parse(body);
  const auto value = json::get_value(document, {"retry_after"});
  if (!value || !value.value()->is_number()) return std::nullopt;
  return value.value()->to_number<double>();
}

}  // namespace

struct Rest::Impl {
  using Strand = asio::strand<asio::thread_pool::executor_type>;
  // A queued message send and the 502 retries it has left.
  struct Pending {
    net::Request request;
    int bad_gateway_retries_left = settings::bad_gateway_retries;
  };
  struct Route {
    explicit Route(Strand s) : strand(s), timer(s) {}
    Strand strand;
    asio::steady_timer timer;  // used on the strand only
    // Guarded by Impl::mutex:
    Clock::time_point blocked_until{};
    std::deque<Pending> queue;
    bool busy = false;  // a pump is posted, running, or waiting on the timer
  };

  Impl(std::string auth, std::string base, Timings t)
      : authorization(std::move(auth)), api_base(std::move(base)), timings(t) {}

  std::string authorization;
  std::string api_base;
  Timings timings;
  asio::thread_pool workers{settings::rest_worker_threads};

  std::mutex mutex;  // guards everything below and the routes' shared state
  std::condition_variable wake;
  bool stopping = false;
  Clock::time_point global_blocked_until{};
  std::map<std::string, std::shared_ptr<Route>, std::less<>> routes;

  std::shared_ptr<Route> route_for(const std::string& url) {
    std::lock_guard lock(mutex);
    auto found = routes.find(url);
    if (found == routes.end()) {
      found =
          routes.emplace(url, std::make_shared<Route>(asio::make_strand(workers.get_executor())))
              .first;
    }
    return found->second;
  }

  // For call() on the caller's thread: waits until neither the route nor every route is held
  // back; false once stopping.
  bool wait_for_turn(Route& route) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopping) return false;
      const auto until = std::max(route.blocked_until, global_blocked_until);
      if (until <= Clock::now()) return true;
      wake.wait_until(lock, until);
    }
  }

  void note_limits(Route& route, const net::Response& response,
                   std::optional<double> retry_after_ms) {
    std::lock_guard lock(mutex);
    const auto remaining = response.header("X-RateLimit-Remaining");
    const auto reset = response.header("X-RateLimit-Reset");
    if (remaining && *remaining == "0" && reset) {
      if (auto seconds = parse_number(*reset)) {
        route.blocked_until = std::max(
            route.blocked_until, steady_from_epoch_seconds(*seconds) + timings.rate_limit_margin);
      }
    }
    std::optional<double> header_retry;
    if (auto text = response.header("Retry-After")) header_retry = parse_number(*text);
    const auto wait_ms = retry_after_ms ? retry_after_ms : header_retry;
    if (response.header("X-RateLimit-Global") && wait_ms) {
      global_blocked_until =
          std::max(global_blocked_until, Clock::now() + milliseconds_from(*wait_ms));
    }
    if (response.status == 429) {
      route.blocked_until =
          std::max(route.blocked_until, Clock::now() + milliseconds_from(wait_ms.value_or(1000.0)));
    }
  }

  // One try of a request: the answer, with the route's and the global limits noted.
  net::Response attempt(Route& route, const net::Request& request) {
    auto response = net::perform(request);
    if (!response.ok()) return response;
    const auto retry_after =
        response.status == 429 ? body_retry_after(response.body) : std::nullopt;
    note_limits(route, response, retry_after);
    return response;
  }

  net::Response perform(Route& route, const net::Request& request) {
    int bad_gateway_retries_left = settings::bad_gateway_retries;
    for (;;) {  // ends with a final answer, a failure or stop()
      if (!wait_for_turn(route)) {
        net::Response stopped;
        stopped.failure = net::Failure::no_response;
        stopped.error = "the REST client stopped";
        return stopped;
      }
      auto response = attempt(route, request);
      if (!response.ok()) return response;
      if (response.status == 429) continue;
      if (response.status == 502 && bad_gateway_retries_left-- > 0) continue;
      return response;
    }
  }

  void enqueue(const std::shared_ptr<Route>& route, net::Request request) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    route->queue.push_back(Pending{std::move(request)});
    if (route->busy) return;
    route->busy = true;
    asio::post(route->strand, [this, route] { pump(route); });
  }

  // On the route's strand: sends the route's next request, or, while the route or every route is
  // held back, arms the timer and returns so that no worker thread sleeps through the wait.
  void pump(const std::shared_ptr<Route>& route) {
    Pending next;
    {
      std::lock_guard lock(mutex);
      if (stopping) route->queue.clear();
      if (route->queue.empty()) {
        route->busy = false;
        return;
      }
      // The global time is read here, right before sending, so one route's global limit holds
      // every other route too.
      const auto until = std::max(route->blocked_until, global_blocked_until);
      if (until > Clock::now()) {
        route->timer.expires_at(until);
        route->timer.async_wait(
            asio::bind_executor(route->strand, [this, route](boost::system::error_code) {
              pump(route);  // cancelled by stop() or expired: the pump sees which
            }));
        return;
      }
      next = std::move(route->queue.front());
      route->queue.pop_front();
    }
    const auto response = attempt(*route, next.request);  // blocks this worker for the request
    const bool again =
        response.ok() &&
        (response.status == 429 || (response.status == 502 && next.bad_gateway_retries_left-- > 0));
    if (again) {
      std::lock_guard lock(mutex);
      route->queue.push_front(std::move(next));  // stays ahead of the route's later sends
    }
    asio::post(route->strand, [this, route] { pump(route); });
  }

  void stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    // The timers belong to their strands, so their waits are cut short there.
    for (const auto& [url, route] : routes)
      asio::post(route->strand, [route = route] { route->timer.cancel(); });
    wake.notify_all();
  }

  net::Request request(std::string_view method, std::string url, std::string body) const {
    net::Request r;
    r.method = std::string(method);
    r.url = std::move(url);
    r.headers = {{"Authorization", authorization},
                 {"User-Agent", user_agent()},
                 {"Content-Type", "application/json"}};
    r.body = std::move(body);
    r.timeout = timings.rest_timeout;
    r.max_redirects = 0;
    return r;
  }
};

Rest::Rest(std::string authorization, std::string api_base, Timings timings)
    : impl_(std::make_unique<Impl>(std::move(authorization), std::move(api_base), timings)) {}

Rest::~Rest() {
  stop();
  impl_->workers.join();  // returns once the cancelled timers' handlers have run
}

void Rest::stop() { impl_->stop(); }

net::Response Rest::call(std::string_view method, std::string_view path, std::string body) {
  auto url = impl_->api_base + std::string(path);
  auto route = impl_->route_for(url);
  return impl_->perform(*route, impl_->request(method, std::move(url), std::move(body)));
}

void Rest::post_message(std::string_view channel_id, std::string_view content) {
  if (!is_snowflake(channel_id)) return;
  auto url = impl_->api_base + "channels/" + std::string(channel_id) + "/messages";
  auto route = impl_->route_for(url);
  impl_->enqueue(route, impl_->request("POST", std::move(url), message_body(content)));
}

}  // namespace marzipan::discord
