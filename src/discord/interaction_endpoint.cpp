#include "discord/interaction_endpoint.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "discord/metrics.hpp"
#include "discord/protocol.hpp"
#include "util/json_path.hpp"
#include "util/text.hpp"

namespace marzipan::discord {

namespace beast = boost::beast;
namespace http = beast::http;
using net::BodyAnswer;
using net::HttpRequest;
using net::HttpResponse;

namespace {

// The longest decimal Unix time read from a signed timestamp; far beyond any real clock.
constexpr std::size_t timestamp_digits_limit = 12;

// The answer to Discord's check of the endpoint.
std::string pong_body() { return R"({"type":)" + std::to_string(protocol::callback_pong) + "}"; }

HttpResponse json_response(unsigned status, std::string body, bool keep_alive) {
  HttpResponse response;
  response.version(11);
  response.result(status);
  response.set(http::field::content_type, "application/json");
  response.keep_alive(keep_alive);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

std::string_view header(const HttpRequest& request, std::string_view name) {
  const auto value = request[beast::string_view(name.data(), name.size())];
  return {value.data(), value.size()};
}

// A refused interaction request: counted, with an empty body, and the connection closed after
// it, so that a client without the key cannot keep one.
HttpResponse refused(const util::metrics::Executor& on, InteractionOutcome outcome,
                     http::status status) {
  count_interaction(on, outcome);
  return json_response(static_cast<unsigned>(status), "", false);
}

// Refusals decided by the head alone; after one the connection closes, its body unread.
std::optional<HttpResponse> refused_head(const util::metrics::Executor& on, const HttpRequest& head,
                                         std::optional<std::uint64_t> content_length, bool chunked,
                                         std::size_t body_limit) {
  if (head.method() != http::verb::post) {
    HttpResponse answer =
        refused(on, InteractionOutcome::bad_request, http::status::method_not_allowed);
    answer.set(http::field::allow, "POST");
    return answer;
  }
  // Only a declared length is read, so the body's size is known before any of it arrives.
  if (chunked || !content_length)
    return refused(on, InteractionOutcome::bad_request, http::status::length_required);
  if (*content_length > body_limit)
    return refused(on, InteractionOutcome::too_large, http::status::bad_request);
  return std::nullopt;
}

std::optional<std::int64_t> unix_seconds(std::string_view text) {
  if (text.empty() || text.size() > timestamp_digits_limit || !util::text::all_digits(text))
    return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The interaction IDs accepted within the timestamp tolerance, and when, oldest first. The loop's
// thread only.
struct AcceptedIds {
  std::unordered_set<std::string> ids;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order;
};

// Whether `id` was accepted within the tolerance; when not, it is remembered as accepted now.
bool seen_before(const InteractionRoute& route, AcceptedIds& accepted, const std::string& id) {
  const auto now = std::chrono::steady_clock::now();
  auto& order = accepted.order;
  while (!order.empty() && (now - order.front().first > route.timestamp_tolerance ||
                            order.size() >= route.remembered_ids)) {
    accepted.ids.erase(order.front().second);
    order.pop_front();
  }
  if (route.remembered_ids == 0) return false;
  if (!accepted.ids.insert(id).second) return true;
  order.emplace_back(now, id);
  return false;
}

// The signature over the raw bytes comes first, so nothing of an unsigned request is looked at;
// then the signed time; only then is the body parsed.
util::loop::Task<BodyAnswer> interaction_exchange(std::shared_ptr<const InteractionRoute> route,
                                                  std::shared_ptr<AcceptedIds> accepted,
                                                  HttpRequest request) {
  const auto on = co_await boost::asio::this_coro::executor;
  const bool keep_alive = request.keep_alive();
  const std::string_view timestamp = header(request, "X-Signature-Timestamp");
  // 60 to 80 microseconds of CPU (bench/interactions_bench): short enough to stay on the loop.
  if (!route->key->verify(timestamp, request.body(), header(request, "X-Signature-Ed25519")))
    co_return BodyAnswer{
        refused(on, InteractionOutcome::bad_signature, http::status::unauthorized)};
  const auto signed_at = unix_seconds(timestamp);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (!signed_at || std::abs(now - *signed_at) > route->timestamp_tolerance.count())
    co_return BodyAnswer{refused(on, InteractionOutcome::stale, http::status::unauthorized)};
  const auto document = util::json::parse(request.body());
  const auto type = util::json::get_integer(document, {"type"});
  const auto id = util::json::get_text(document, {"id"});
  if (!type)
    co_return BodyAnswer{refused(on, InteractionOutcome::bad_request, http::status::bad_request)};
  // A signed request sent again within the tolerance is a replay: nothing is done twice. (Only
  // Discord signs, and it gives every interaction an ID.)
  if (id && seen_before(*route, *accepted, id.value()))
    co_return BodyAnswer{refused(on, InteractionOutcome::stale, http::status::unauthorized)};
  count_interaction(on, InteractionOutcome::ok);
  if (type.value() == protocol::interaction_ping)
    co_return BodyAnswer{json_response(200, pong_body(), keep_alive), true};

  InteractionAnswer answer;
  try {
    answer = co_await route->handler(std::move(request.body()));
  } catch (...) {
    util::loop::report_fault("interaction handler", std::current_exception());
    answer = {500, ""};
  }
  if (answer.status < 200 || answer.status > 599) answer = {500, ""};
  co_return BodyAnswer{json_response(static_cast<unsigned>(answer.status), std::move(answer.body),
                                     keep_alive && answer.status < 400),
                       true, std::move(answer.on_written)};
}

}  // namespace

net::BodyRoute interaction_route(const boost::asio::any_io_executor& executor,
                                 InteractionRoute route) {
  auto shared = std::make_shared<const InteractionRoute>(std::move(route));
  net::BodyRoute body{.path = shared->path, .body_limit = shared->body_limit};
  body.in_flight = shared->in_flight;
  const std::size_t limit = shared->body_limit;
  body.admit = [executor, limit](const HttpRequest& head,
                                 std::optional<std::uint64_t> content_length, bool chunked) {
    return refused_head(executor, head, content_length, chunked, limit);
  };
  if (shared->key && shared->handler)
    body.answer = [shared, accepted = std::make_shared<AcceptedIds>()](HttpRequest request) {
      return interaction_exchange(shared, accepted, std::move(request));
    };
  body.answered = [executor](std::chrono::steady_clock::duration took) {
    count_interaction_answered(executor, took);
  };
  body.head_too_large = [executor] {
    return refused(executor, InteractionOutcome::too_large, http::status::bad_request);
  };
  return body;
}

}  // namespace marzipan::discord
