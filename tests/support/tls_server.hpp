#pragma once
// A TLS server on 127.0.0.1 (port 0) for the fakes: HTTP/1.1 requests answered by a handler, and
// WebSocket upgrades handed to a handler that drives the peer synchronously. One thread per
// connection; the destructor stops listening, closes every connection and joins the threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marzipan::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string host;    // the Host header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // case-blind, empty when absent
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool gzip = false;  // send the body gzip-encoded with Content-Encoding: gzip
  // Send the headers, then hold the body back this long before sending it (0: no stall).
  std::chrono::milliseconds stall_body{0};
  // Close the connection after this reply without announcing it, as a server ending an idle
  // kept-alive connection does.
  bool close_after = false;
  // Read the request, then close the connection without a byte of answer, as a server that
  // acted on the request and then failed does.
  bool drop_unanswered = false;
};

struct WebSocketFrame {
  bool binary = false;
  std::string data;
};

// One accepted WebSocket connection, driven from the handler's thread.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // The next data frame; nullopt once the peer closed or the connection failed (close_code() then
  // tells the code of the peer's close frame, 0 without one). Waits at most `timeout`.
  virtual std::optional<WebSocketFrame> read(std::chrono::milliseconds timeout) = 0;
  virtual bool write_text(std::string_view data) = 0;
  virtual bool write_binary(std::string_view data) = 0;
  virtual void close(int code) = 0;  // a close frame, then the socket
  virtual void drop() = 0;           // the TCP connection cut without a close frame
  virtual int close_code() const = 0;
};

class TlsServer {
 public:
  using HttpHandler = std::function<HttpReply(const HttpRequest&)>;
  using WebSocketHandler = std::function<void(WebSocketPeer&, const HttpRequest& upgrade)>;

  explicit TlsServer(HttpHandler http, WebSocketHandler websocket = {});
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "https://127.0.0.1:PORT"
  // TCP connections accepted so far: shows whether a client reused its connection.
  std::size_t connection_count() const;
  // TCP connections open now, and the most that were open at once.
  std::size_t open_connections() const;
  std::size_t peak_open_connections() const;
  // Waits (up to `timeout`) until at most `most` connections are open; false if they never were.
  bool wait_for_open_connections(std::size_t most, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marzipan::testing
