#include "net/http_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "net/deadline.hpp"
#include "util/latch.hpp"
#include "util/loop.hpp"

namespace marzipan::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct HttpListener::State {
  State(const asio::any_io_executor& executor, ListenerLimits l, Routes r)
      : limits(l), routes(std::move(r)), acceptor(executor), stopped(executor) {}
  const ListenerLimits limits;
  const Routes routes;
  tcp::acceptor acceptor;
  tcp::endpoint bound;
  std::size_t open = 0;  // connections whose socket is open; the loop's thread only
  struct Place;
  // Connections without a complete request, by when they began to wait for one (their start or
  // their last answer's end); a newcomer at the cap closes the first.
  std::multimap<Clock::time_point, Place*> waiting;
  // The one stop signal: stop() releases it, which ends every connection's wait on it (and so the
  // connection) and every later wait at once.
  util::Latch stopped;
};

// One connection's place under the cap: listed while it has no complete request, given back
// when it ends or is closed for a newcomer.
struct HttpListener::State::Place {
  Place(State& s, tcp::socket& c) : state(s), socket(c) {}
  ~Place() {
    answering();
    if (!evicted) --state.open;
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // From now until a request is read whole.
  void awaiting_request() {
    if (!listed) entry = state.waiting.emplace(Clock::now(), this);
    listed = true;
  }
  // A request read whole (or refused on its head) is answered, never cut for a newcomer.
  void answering() {
    if (listed) state.waiting.erase(entry);
    listed = false;
  }
  // Closed for a newcomer: its wait or read ends at once, and its descriptor is free now.
  void evict() {
    answering();
    evicted = true;
    --state.open;
    beast::error_code ignored;
    socket.close(ignored);
  }

  State& state;
  tcp::socket& socket;
  std::multimap<Clock::time_point, Place*>::iterator entry{};
  bool listed = false;
  bool evicted = false;
};

namespace {

using util::loop::use_tuple;
using Place = HttpListener::State::Place;
// After a failed accept with nothing to close (out of descriptors, say), a pause instead of a
// busy retry.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

// One connection of a listener: its stream, its place among the connections and what it read.
struct Connection {
  Connection(HttpListener::State& state, tcp::socket socket)
      : stream(std::move(socket)),
        place(state, stream.socket()),
        buffer(state.limits.header_limit) {}
  beast::tcp_stream stream;
  Place place;
  beast::flat_buffer buffer;

  // Its end after an answer: the sending side shut, so the client reads the answer whole.
  beast::error_code close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    return ignored;
  }
};

// Writes `response` within the deadline, the request no longer cut for a newcomer.
asio::awaitable<std::tuple<beast::error_code, std::size_t>> answer_on(
    Connection* connection, HttpResponse* response, std::chrono::milliseconds deadline) {
  connection->place.answering();
  co_return co_await before(Clock::now() + deadline,
                            http::async_write(connection->stream, *response, use_tuple));
}

// The body route's turn once the head is read: admitted, its body read by `whole_by`, answered
// within the deadline of its last byte. Nothing when the connection is kept for another request.
asio::awaitable<std::optional<beast::error_code>> answer_body(
    std::shared_ptr<HttpListener::State> state, Connection* connection,
    http::request_parser<http::string_body>* parser, Deadline whole_by) {
  const BodyRoute& route = *state->routes.body;
  const auto length = parser->content_length();
  if (auto refusal =
          route.admit ? route.admit(parser->get(), length ? std::optional(*length) : std::nullopt,
                                    parser->chunked())
                      : std::nullopt) {
    const auto [write_error, written] =
        co_await answer_on(connection, &*refusal, state->limits.deadline);
    co_return write_error ? write_error : connection->close();
  }
  parser->body_limit(route.body_limit);
  const auto [body_error, body_read] = co_await before(
      whole_by, http::async_read(connection->stream, connection->buffer, *parser, use_tuple));
  if (body_error) co_return body_error;
  // Closed for a newcomer just as its body came in: nothing is answered on it.
  if (connection->place.evicted) co_return asio::error::operation_aborted;
  connection->place.answering();
  const auto read_at = Clock::now();
  const Deadline answer_by = read_at + state->limits.deadline;
  // Counted from the read to the answer's write.
  std::optional<util::InFlight::Held> answering(std::in_place, route.in_flight);
  // The route is not cut off at the deadline; its answer is, when it comes too late.
  BodyAnswer exchange = co_await route.answer(parser->release());
  const auto [write_error, written] = co_await before(
      answer_by, http::async_write(connection->stream, exchange.response, use_tuple));
  answering.reset();
  if (exchange.on_written) exchange.on_written(!write_error);
  if (write_error) co_return write_error;
  if (exchange.answered && route.answered) route.answered(Clock::now() - read_at);
  if (!exchange.response.keep_alive()) co_return connection->close();
  co_return std::nullopt;
}

// One connection's requests and answers; the error that ended it, if any. Each turn serves one
// request: its head and body within the request limit of its first byte, its answer within the
// deadline of its last. Only the body route's answers keep the connection, and a kept connection
// waits for its next request at most the idle time.
asio::awaitable<std::tuple<beast::error_code>> converse(std::shared_ptr<HttpListener::State> state,
                                                        tcp::socket socket) {
  Connection connection(*state, std::move(socket));
  beast::tcp_stream& stream = connection.stream;
  Place& place = connection.place;
  beast::flat_buffer& buffer = connection.buffer;
  const ListenerLimits& limits = state->limits;
  const std::optional<BodyRoute>& route = state->routes.body;
  for (bool first = true;; first = false) {
    place.awaiting_request();
    if (buffer.size() == 0) {
      // A wait that reads nothing, so that the request's limit runs from its first byte.
      const auto [idle_error] =
          co_await before(Clock::now() + (first ? limits.deadline : limits.idle_timeout),
                          stream.socket().async_wait(tcp::socket::wait_read, use_tuple));
      if (idle_error) co_return idle_error;
    }
    const Deadline whole_by = Clock::now() + limits.request_limit;
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.header_limit);
    parser.body_limit(boost::none);  // each route sets its own below
    const auto [head_error, head_read] =
        co_await before(whole_by, http::async_read_header(stream, buffer, parser, use_tuple));
    if (head_error == http::error::header_limit && route && route->head_too_large) {
      HttpResponse refusal = route->head_too_large();
      const auto [write_error, written] =
          co_await answer_on(&connection, &refusal, limits.deadline);
      co_return write_error ? write_error : connection.close();
    }
    // Too long, too slow, malformed or gone: the connection is dropped without an answer.
    if (head_error) co_return head_error;

    if (!route || path_of(parser.get()) != route->path) {
      // A plain request has no body; one that brings one is cut off.
      if (parser.chunked() || parser.content_length().value_or(0) > 0)
        co_return http::error::unexpected_body;
      HttpResponse response = state->routes.plain
                                  ? state->routes.plain(parser.get())
                                  : text_response(http::status::not_found, "not found");
      const auto [write_error, written] =
          co_await answer_on(&connection, &response, limits.deadline);
      co_return write_error ? write_error : connection.close();
    }
    if (auto ended = co_await answer_body(state, &connection, &parser, whole_by)) co_return *ended;
  }
}

asio::awaitable<void> serve(std::shared_ptr<HttpListener::State> state, tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  // Every client is cut off when the listener stops.
  co_await (converse(state, std::move(socket)) || state->stopped.wait());
}

// Closes the connection longest without a complete request; false when every one is being
// answered.
bool make_room(HttpListener::State& state) {
  if (state.waiting.empty()) return false;
  state.waiting.begin()->second->evict();
  return true;
}

bool out_of_descriptors(const beast::error_code& error) {
  return error == boost::system::errc::too_many_files_open ||
         error == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpListener::State> state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(use_tuple);
    if (error == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    // Out of descriptors, the newcomer takes one as at the cap; the kernel holds it meanwhile.
    if (out_of_descriptors(error) && make_room(*state)) continue;
    if (error) {
      asio::steady_timer pause(state->acceptor.get_executor(), accept_retry_pause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // At the cap a newcomer takes the place of the connection longest without a complete
    // request; when every one is being answered it is closed at once, so the open descriptors
    // stay bounded either way.
    if (state->open >= state->limits.connections && !make_room(*state)) continue;
    ++state->open;
    asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)),
                   util::loop::Reported{"status listener"});
  }
}

void stop(HttpListener::State& state) {
  beast::error_code ignored;
  state.acceptor.close(ignored);
  state.stopped.release();
}

std::string shown(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

HttpResponse text_response(http::status status, std::string body) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(false);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

std::vector<std::size_t> connection_caps(std::uint64_t descriptor_limit,
                                         const std::vector<std::size_t>& wanted) {
  std::uint64_t total = 0;
  for (const std::size_t cap : wanted) total += cap;
  const std::uint64_t room = descriptor_limit > defaults::descriptors_kept
                                 ? descriptor_limit - defaults::descriptors_kept
                                 : 0;
  std::vector<std::size_t> caps = wanted;
  if (total <= room) return caps;
  for (std::size_t& cap : caps)
    cap = std::max<std::size_t>(static_cast<std::size_t>(cap * room / total),
                                std::min(cap, defaults::listener_connections_floor));
  return caps;
}

std::string_view path_of(const HttpRequest& request) {
  const std::string_view target(request.target().data(), request.target().size());
  return target.substr(0, target.find('?'));
}

Result<std::unique_ptr<HttpListener>> HttpListener::start(const asio::any_io_executor& executor,
                                                          const std::string& host,
                                                          std::uint16_t port, ListenerLimits limits,
                                                          Routes routes) {
  using Started = Result<std::unique_ptr<HttpListener>>;
  if (routes.body && !routes.body->answer)
    return Started::failure("the route of " + routes.body->path + " has no answer");
  beast::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) return Started::failure("not an IP address: " + host);
  const tcp::endpoint endpoint(address, port);
  auto state = std::make_shared<State>(executor, limits, std::move(routes));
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
  asio::co_spawn(executor, accept_loop(state), util::loop::Reported{"status listener"});
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(state)));
}

HttpListener::HttpListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpListener::~HttpListener() {
  asio::dispatch(state_->acceptor.get_executor(), [state = state_] { stop(*state); });
}

std::string HttpListener::address() const { return "http://" + shown(state_->bound); }

std::uint16_t HttpListener::port() const { return state_->bound.port(); }

}  // namespace marzipan::net
