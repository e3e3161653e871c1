#pragma once
// The HTTPS client every request of the bot goes through: HTTP/1.1 on Beast, on the one event
// loop. Kept-alive TLS streams are pooled per host by the loop, so repeated requests to one host
// reuse one connection. Proxy: HTTPS_PROXY / https_proxy and NO_PROXY / no_proxy from the
// environment. Trust store: SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's.
// Certificates and host names are always verified.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/defaults.hpp"
#include "util/result.hpp"

namespace marzipan::net {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};  // sent on every hop, redirects included
  std::string body{};             // sent when non-empty
  // One limit for the whole exchange: connection, redirects, headers and body together.
  std::chrono::milliseconds timeout{defaults::request_timeout};
  // 0: redirects are not followed; one more than this fails the request.
  long max_redirects = defaults::max_redirects;
  // The most body bytes accepted, after gzip decoding; a longer body is a reading failure.
  std::size_t body_limit = defaults::response_body_limit;
  // A kept-alive connection that ends after the request went out and before any answer is
  // retried on a fresh one only for a method that may be repeated (GET, HEAD, PUT, DELETE,
  // OPTIONS), or when the caller says repeating this one is harmless (a message create whose
  // nonce the server enforces). Otherwise the request fails with no_response.
  bool replay_safe = false;
};

enum class Failure {
  none,
  no_response,   // nothing usable arrived: connection, TLS, proxy, redirect limit, time-out before
                 // headers
  reading_body,  // the final response's headers arrived, then reading its body failed
};

struct Response {
  Failure failure = Failure::none;
  std::string error{};  // what went wrong, when failure != none
  long status = 0;
  std::vector<Header> headers{};  // of the final response, names lower-cased
  std::string body{};             // gzip already decoded
  std::string target{};           // path and query of the address that gave the final response

  bool ok() const noexcept { return failure == Failure::none; }
  // The first header of that name (case-blind), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The most connections open at once to one host from `executor`'s loop, idle pooled ones
// included; requests past it wait in the order they came (their time limit running). 16 until
// set; set before the first request, on the loop or before it runs.
void limit_connections_per_host(const boost::asio::any_io_executor& executor, std::size_t limit);

// One exchange, awaited on the event loop (one loop per process: the connection pool is the
// loop's); any number may run at once. Asks for gzip and hands back the decoded body.
boost::asio::awaitable<Response> fetch(Request request);

// What the client's exchange makes of one whole HTTP/1.1 answer to a GET, read from an in-memory
// stream that ends where `raw_bytes` ends: the exchange of fetch, with its parsing, header
// lowering, body limit and gzip decoding. For fuzzing.
Response decode_response_for_fuzzing(std::string_view raw_bytes, std::size_t body_limit);

// Whether `url` is an address the client would ask: https, a valid host and port, no user
// information, no control characters (the rules of net/address.hpp). The error says what is
// wrong with it, never showing user information.
Outcome check_https_address(std::string_view url);

// `segment` percent-encoded so that it stays one path segment whatever it holds.
std::string encode_path_segment(std::string_view segment);

}  // namespace marzipan::net
