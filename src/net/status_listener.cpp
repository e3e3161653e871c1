#include "net/status_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string_view>
#include <tuple>
#include <utility>

#include "net/deadline.hpp"

#include "util/loop.hpp"
#include "util/metrics.hpp"

namespace marzipan::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct StatusListener::State {
  explicit State(StatusLimits l)
      : limits(l), acceptor(loop::context()), stopped(loop::context(), Clock::time_point::max()) {}
  const StatusLimits limits;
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

using Response = http::response<http::string_body>;

Response text_response(http::status status, std::string body) {
  Response response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(false);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response answer(const http::request<http::empty_body>& request) {
  std::string_view path = request.target();
  path = path.substr(0, path.find('?'));
  if (path != "/healthz" && path != "/metrics")
    return text_response(http::status::not_found, "not found");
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
  const auto state = metrics::gateway_state();
  if (state == metrics::GatewayState::ready) return text_response(http::status::ok, "ok");
  return text_response(http::status::service_unavailable, std::string(metrics::state_name(state)));
}

// One request and its answer; the error of the step that failed, if any.
asio::awaitable<std::tuple<beast::error_code>> respond(tcp::socket socket, StatusLimits limits) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(limits.header_limit);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(limits.header_limit);
  parser.body_limit(0);
  const auto [read_error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
  // Too long, malformed or gone: the connection is dropped without an answer.
  if (read_error) co_return read_error;

  Response response = answer(parser.get());
  const auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
  if (write_error) co_return write_error;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_return ignored;
}

asio::awaitable<void> serve(std::shared_ptr<StatusListener::State> state, tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  struct Forget {
    StatusListener::State& state;
    ~Forget() { --state.serving; }
  } forget{*state};
  // One deadline for the whole exchange: a slow client is cut off when it passes, every client
  // when the listener stops.
  const Deadline deadline = Clock::now() + state->limits.deadline;
  co_await (before(deadline, respond(std::move(socket), state->limits)) ||
            state->stopped.async_wait(use_tuple));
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

Lookup<std::unique_ptr<StatusListener>> StatusListener::start(const std::string& host,
                                                              std::uint16_t port,
                                                              StatusLimits limits) {
  using Started = Lookup<std::unique_ptr<StatusListener>>;
  beast::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) return Started::failure("not an IP address: " + host);
  const tcp::endpoint endpoint(address, port);
  auto state = std::make_shared<State>(limits);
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
