#include "net/status_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "net/deadline.hpp"
#include "util/json_path.hpp"
#include "util/loop.hpp"
#include "util/metrics.hpp"
#include "util/text.hpp"

namespace marzipan::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct StatusListener::State {
  State(StatusLimits l, Routes r)
      : limits(l),
        routes(std::move(r)),
        acceptor(loop::context()),
        stopped(loop::context(), Clock::time_point::max()) {}
  const StatusLimits limits;
  const Routes routes;
  tcp::acceptor acceptor;
  tcp::endpoint bound;
  std::size_t serving = 0;  // connections accepted and not yet ended; the loop's thread only
  // The one stop signal: stop() makes it expire, which ends every connection's wait on it (and so
  // the connection) and every later wait at once.
  asio::steady_timer stopped;
};

namespace {

using loop::use_tuple;
// After a failed accept (out of descriptors, say), a pause instead of a busy retry.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);
// The longest decimal Unix time read from a signed timestamp; far beyond any real clock.
constexpr std::size_t timestamp_digits_limit = 12;
constexpr std::int64_t ping_type = 1;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using metrics::InteractionOutcome;

Response text_response(http::status status, std::string body) {
  Response response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(false);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response json_response(unsigned status, std::string body, bool keep_alive) {
  Response response;
  response.version(11);
  response.result(status);
  response.set(http::field::content_type, "application/json");
  response.keep_alive(keep_alive);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

std::string_view path_of(const Request& request) {
  const std::string_view target(request.target().data(), request.target().size());
  return target.substr(0, target.find('?'));
}

std::string_view header(const Request& request, std::string_view name) {
  const auto value = request[beast::string_view(name.data(), name.size())];
  return {value.data(), value.size()};
}

Response status_answer(const Routes& routes, const Request& request) {
  const std::string_view path = path_of(request);
  const bool served =
      routes.status ? path == "/healthz" || path == "/metrics" : routes.health && path == "/healthz";
  if (!served) return text_response(http::status::not_found, "not found");
  if (request.method() != http::verb::get) {
    Response refused = text_response(http::status::method_not_allowed, "method not allowed");
    refused.set(http::field::allow, "GET");
    return refused;
  }
  if (path == "/metrics") {
    Response metrics = text_response(http::status::ok, metrics::exposition_text());
    metrics.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    return metrics;
  }
  const auto state = routes.gateway ? metrics::gateway_state() : metrics::GatewayState::ready;
  if (state == metrics::GatewayState::ready) return text_response(http::status::ok, "ok");
  return text_response(http::status::service_unavailable, std::string(metrics::state_name(state)));
}

// A refused interaction request: counted, with an empty body.
Response refused(InteractionOutcome outcome, http::status status, bool keep_alive) {
  metrics::count_interaction(outcome);
  return json_response(static_cast<unsigned>(status), "", keep_alive);
}

// Refusals decided by the head alone; after one the connection closes, its body unread.
std::optional<Response> refused_head(const http::request_parser<http::string_body>& parser,
                                     const StatusLimits& limits) {
  if (parser.get().method() != http::verb::post) {
    Response answer =
        refused(InteractionOutcome::bad_request, http::status::method_not_allowed, false);
    answer.set(http::field::allow, "POST");
    return answer;
  }
  // Only a declared length is read, so the body's size is known before any of it arrives.
  if (parser.chunked() || !parser.content_length())
    return refused(InteractionOutcome::bad_request, http::status::length_required, false);
  if (*parser.content_length() > limits.interaction_body_limit)
    return refused(InteractionOutcome::too_large, http::status::bad_request, false);
  return std::nullopt;
}

std::optional<std::int64_t> unix_seconds(std::string_view text) {
  if (text.empty() || text.size() > timestamp_digits_limit ||
      !text::all_digits(text))
    return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

struct InteractionExchange {
  Response response;
  bool answered = false;  // by PING or the handler, as opposed to refused
};

// The signature over the raw bytes comes first, so nothing of an unsigned request is looked at;
// then the signed time; only then is the body parsed.
loop::Task<InteractionExchange> interaction_exchange(std::shared_ptr<StatusListener::State> state,
                                                     Request request) {
  const InteractionRoute& route = *state->routes.interactions;
  const bool keep_alive = request.keep_alive();
  const std::string_view timestamp = header(request, "X-Signature-Timestamp");
  // 60 to 80 microseconds of CPU (bench/interactions_bench): short enough to stay on the loop.
  if (!route.key->verify(timestamp, request.body(), header(request, "X-Signature-Ed25519")))
    co_return InteractionExchange{
        refused(InteractionOutcome::bad_signature, http::status::unauthorized, keep_alive)};
  const auto signed_at = unix_seconds(timestamp);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (!signed_at || std::abs(now - *signed_at) > state->limits.timestamp_tolerance.count())
    co_return InteractionExchange{
        refused(InteractionOutcome::stale, http::status::unauthorized, keep_alive)};
  const auto type = json::get_integer(json::parse(request.body()), {"type"});
  if (!type)
    co_return InteractionExchange{
        refused(InteractionOutcome::bad_request, http::status::bad_request, keep_alive)};
  metrics::count_interaction(InteractionOutcome::ok);
  if (type.value() == ping_type)
    co_return InteractionExchange{json_response(200, R"({"type":1})", keep_alive), true};

  InteractionAnswer answer;
  try {
    answer = co_await route.handler(std::move(request.body()));
  } catch (...) {
    loop::report_fault("interaction handler", std::current_exception());
    answer = {500, ""};
  }
  if (answer.status < 200 || answer.status > 599) answer = {500, ""};
  co_return InteractionExchange{
      json_response(static_cast<unsigned>(answer.status), std::move(answer.body), keep_alive),
      true};
}

// One connection's requests and answers, each step bounded by its request's deadline; the error
// that ended it, if any. Each turn serves one request. Only interaction answers keep the
// connection, and a kept connection waits for its next request at most the idle time.
asio::awaitable<std::tuple<beast::error_code>> converse(
    std::shared_ptr<StatusListener::State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  const StatusLimits& limits = state->limits;
  const std::optional<InteractionRoute>& interactions = state->routes.interactions;
  beast::flat_buffer buffer(limits.header_limit);
  const auto close = [&stream] {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    return ignored;
  };
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      const auto [idle_error, arrived] =
          co_await before(Clock::now() + limits.idle_timeout,
                          stream.async_read_some(buffer.prepare(limits.header_limit), use_tuple));
      if (idle_error) co_return idle_error;
      buffer.commit(arrived);
    }
    const Deadline deadline = Clock::now() + limits.deadline;
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.header_limit);
    parser.body_limit(boost::none);  // each route sets its own below
    const auto [head_error, head_read] =
        co_await before(deadline, http::async_read_header(stream, buffer, parser, use_tuple));
    if (head_error == http::error::header_limit && interactions) {
      Response answer = refused(InteractionOutcome::too_large, http::status::bad_request, false);
      const auto [write_error, written] =
          co_await before(deadline, http::async_write(stream, answer, use_tuple));
      co_return write_error ? write_error : close();
    }
    // Too long, too slow, malformed or gone: the connection is dropped without an answer.
    if (head_error) co_return head_error;

    if (!interactions || path_of(parser.get()) != interactions->path) {
      // A status request has no body; one that brings one is cut off.
      if (parser.chunked() || parser.content_length().value_or(0) > 0)
        co_return http::error::unexpected_body;
      Response response = status_answer(state->routes, parser.get());
      const auto [write_error, written] =
          co_await before(deadline, http::async_write(stream, response, use_tuple));
      co_return write_error ? write_error : close();
    }

    if (auto refusal = refused_head(parser, limits)) {
      const auto [write_error, written] =
          co_await before(deadline, http::async_write(stream, *refusal, use_tuple));
      co_return write_error ? write_error : close();
    }
    parser.body_limit(limits.interaction_body_limit);
    const auto [body_error, body_read] =
        co_await before(deadline, http::async_read(stream, buffer, parser, use_tuple));
    if (body_error) co_return body_error;
    const auto read_at = Clock::now();
    // The handler is not cut off at the deadline; its answer is, when it comes too late.
    InteractionExchange exchange = co_await interaction_exchange(state, parser.release());
    const auto [write_error, written] =
        co_await before(deadline, http::async_write(stream, exchange.response, use_tuple));
    if (write_error) co_return write_error;
    if (exchange.answered) metrics::count_interaction_answered(Clock::now() - read_at);
    if (!exchange.response.keep_alive()) co_return close();
  }
}

asio::awaitable<void> serve(std::shared_ptr<StatusListener::State> state, tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  struct Forget {
    StatusListener::State& state;
    ~Forget() { --state.serving; }
  } forget{*state};
  // Every client is cut off when the listener stops.
  co_await (converse(state, std::move(socket)) || state->stopped.async_wait(use_tuple));
}

asio::awaitable<void> accept_loop(std::shared_ptr<StatusListener::State> state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(use_tuple);
    if (error == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (error) {
      asio::steady_timer pause(state->acceptor.get_executor(), accept_retry_pause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // Beyond the cap a connection is closed at once, so the open descriptors stay bounded.
    if (state->serving >= state->limits.connections) continue;
    ++state->serving;
    asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)),
                   loop::Reported{"status listener"});
  }
}

asio::awaitable<void> stop(std::shared_ptr<StatusListener::State> state) {
  beast::error_code ignored;
  state->acceptor.close(ignored);
  state->stopped.expires_at(Clock::time_point::min());
  co_return;
}

std::string shown(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

Result<std::unique_ptr<StatusListener>> StatusListener::start(const std::string& host,
                                                              std::uint16_t port,
                                                              StatusLimits limits,
                                                              Routes routes) {
  using Started = Result<std::unique_ptr<StatusListener>>;
  if (routes.interactions && (!routes.interactions->key || !routes.interactions->handler))
    return Started::failure("the interactions route needs a public key and a handler");
  beast::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) return Started::failure("not an IP address: " + host);
  const tcp::endpoint endpoint(address, port);
  auto state = std::make_shared<State>(limits, std::move(routes));
  const auto failed = [&](std::string_view step) {
    return Started::failure("cannot " + std::string(step) + " on " + shown(endpoint) + ": " +
                            error.message());
  };
  state->acceptor.open(endpoint.protocol(), error);
  if (error) return failed("open a socket");
  // A restarted bot can bind again while the old connections linger in TIME_WAIT; a live
  // listener on the address still makes the bind fail.
  state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (error) return failed("open a socket");
  state->acceptor.bind(endpoint, error);
  if (error) return failed("listen");
  state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return failed("listen");
  state->bound = state->acceptor.local_endpoint(error);
  if (error) return failed("listen");
  asio::co_spawn(loop::executor(), accept_loop(state), loop::Reported{"status listener"});
  return std::unique_ptr<StatusListener>(new StatusListener(std::move(state)));
}

StatusListener::StatusListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

StatusListener::~StatusListener() { loop::run_blocking(stop(state_)); }

std::string StatusListener::address() const { return "http://" + shown(state_->bound); }

std::uint16_t StatusListener::port() const { return state_->bound.port(); }

}  // namespace marzipan::net
