#pragma once
// Plain HTTP on one address, served on the event loop. Each request, from its first byte to its
// answer, has its own deadline; a client that sends too much or too slowly is cut off, and one that
// comes when too many are connected closes the one idle the longest, or is closed itself when none
// is idle. What a path answers is its owner's: one body route (requests with a body of bounded
// size, several per connection) and plain requests (no body, one per connection).
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/defaults.hpp"
#include "util/in_flight.hpp"
#include "util/loop.hpp"
#include "util/result.hpp"

namespace marzipan::net {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct ListenerLimits {
  // For each request on a connection, from the connection's start or the request's first byte to
  // the end of its answer.
  std::chrono::milliseconds deadline{defaults::listener_request_deadline};
  // Between two requests on a kept connection, the wait for the next one's first byte.
  std::chrono::milliseconds idle_timeout{defaults::listener_idle_timeout};
  std::size_t connections = defaults::status_connections_limit;  // more are closed as they arrive
  std::uint32_t header_limit = defaults::listener_head_limit;    // request line and headers
};

// A body route's answer, and whether it answered the request rather than refused it.
struct BodyAnswer {
  HttpResponse response;
  bool answered = false;
  // Told once the response was written to the connection (true) or could not be (false).
  std::function<void(bool written)> on_written{};
};

// The path whose requests bring a body.
struct BodyRoute {
  std::string path{};
  std::size_t body_limit = 0;
  // Decides on the head alone: an answer refuses the request, and the connection closes with its
  // body unread; none reads the body, up to body_limit.
  std::function<std::optional<HttpResponse>(const HttpRequest& head,
                                            std::optional<std::uint64_t> content_length,
                                            bool chunked)>
      admit{};
  // The whole request's answer; its keep-alive decides whether the connection serves another.
  // Not cut off at the deadline; its answer is, when it comes too late.
  std::function<loop::Task<BodyAnswer>(HttpRequest request)> answer{};
  // Told, once an answer (not a refusal) is written, the time since the body's last byte.
  std::function<void(std::chrono::steady_clock::duration)> answered{};
  // Counts each request from its read to its answer's write; none: not counted.
  std::shared_ptr<util::InFlight> in_flight{};
  // The answer to a head past the limit, written before the connection closes; none: dropped.
  std::function<HttpResponse()> head_too_large{};
};

// Answers a request without a body at any other path; the connection closes after it.
using PlainRoute = std::function<HttpResponse(const HttpRequest& request)>;

struct Routes {
  PlainRoute plain{};  // none: every plain request is answered 404 "not found"
  std::optional<BodyRoute> body{};
};

// A plain-text answer, after which the connection closes.
HttpResponse text_response(boost::beast::http::status status, std::string body);
// The request's path, without its query.
std::string_view path_of(const HttpRequest& request);

class HttpListener {
 public:
  // Binds host:port (port 0: any free one) and starts accepting on `executor`'s loop. The error
  // names the address and why it cannot be listened on.
  static Result<std::unique_ptr<HttpListener>> start(const boost::asio::any_io_executor& executor,
                                                     const std::string& host, std::uint16_t port,
                                                     ListenerLimits limits = {},
                                                     Routes routes = {});
  // Stops accepting and cuts every open connection (at once on the loop's thread, else as soon
  // as the loop turns).
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // "http://HOST:PORT" as bound, IPv6 in brackets.
  std::string address() const;
  std::uint16_t port() const;

  struct State;

 private:
  explicit HttpListener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace marzipan::net
