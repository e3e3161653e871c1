#pragma once
// Plain HTTP on one address, served on the event loop. A request must be whole within its limit
// and answered within its deadline; a client that sends too much or too slowly is cut off. At the
// cap, or out of descriptors, a newcomer closes the connection that has gone longest without a
// complete request (idle, or partway through one), so slow or partial requests cannot starve the
// listener; a request being answered is never cut. What a path answers is its owner's: one body
// route (requests with a body of bounded size, several per connection) and plain requests (no
// body, one per connection).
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
#include <vector>

#include "net/defaults.hpp"
#include "util/in_flight.hpp"
#include "util/loop.hpp"
#include "util/result.hpp"

namespace marzipan::net {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct ListenerLimits {
  // From a request's first byte until its head and body are read.
  std::chrono::milliseconds request_limit{defaults::listener_request_limit};
  // From a request read whole to the end of its answer; and a new connection's wait for its first
  // byte.
  std::chrono::milliseconds deadline{defaults::listener_request_deadline};
  // Between two requests on a kept connection, the wait for the next one's first byte.
  std::chrono::milliseconds idle_timeout{defaults::listener_idle_timeout};
  // Connections open at once; a newcomer beyond them closes the one longest without a complete
  // request, or is closed itself when every one is being answered.
  std::size_t connections = defaults::status_connections_limit;
  std::uint32_t header_limit = defaults::listener_head_limit;  // request line and headers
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
  std::function<std::optional<HttpResponse>(
      const HttpRequest& head, std::optional<std::uint64_t> content_length, bool chunked)>
      admit{};
  // The whole request's answer; its keep-alive decides whether the connection serves another.
  // Not cut off at the deadline; its answer is, when it comes too late. A request being answered
  // keeps its connection at the cap.
  std::function<util::loop::Task<BodyAnswer>(HttpRequest request)> answer{};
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

// The caps of listeners that share the process's `descriptor_limit` with everything else it
// opens (defaults::descriptors_kept): each as wanted when all fit, else cut in proportion, never
// below defaults::listener_connections_floor.
std::vector<std::size_t> connection_caps(std::uint64_t descriptor_limit,
                                         const std::vector<std::size_t>& wanted);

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
