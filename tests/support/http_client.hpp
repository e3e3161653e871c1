#pragma once
// A plain HTTP/1.1 client over blocking sockets with deadlines, for tests of the bot's status
// listener on 127.0.0.1; and the raw connection under it, for clients that misbehave.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marzipan::testing {

struct HttpAnswer;

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; connected() says whether that worked.
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return descriptor_ >= 0; }
  // false once the peer is gone.
  bool send(std::string_view bytes);
  // Everything the peer sent until it closed the connection (a reset counts as a close), or
  // nullopt when it was still open at the deadline.
  std::optional<std::string> wait_closed(std::chrono::milliseconds deadline);
  // The next whole answer on a connection kept open, framed by its Content-Length; nullopt when
  // none came before the deadline or the peer closed first.
  std::optional<HttpAnswer> read_answer(std::chrono::milliseconds deadline);

 private:
  enum class Received { bytes, closed, timed_out };
  // Waits until `give_up` for bytes and appends them to `into`.
  Received receive(std::chrono::steady_clock::time_point give_up, std::string& into) const;

  int descriptor_ = -1;
  std::string pending_;  // received beyond the last answer read
};

struct HttpAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
  bool closes = false;  // the answer said "Connection: close"
};

// One request with "Connection: close"; nullopt when no whole answer came before the deadline.
std::optional<HttpAnswer> http_get(std::uint16_t port, std::string_view target,
                                   std::string_view method = "GET",
                                   std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A port of 127.0.0.1 that was free a moment ago, for a second listener of the bot beside one on
// port 0 (two listeners both on port 0 count as one address); 0 when none could be found.
std::uint16_t free_port();

// The port of "http://HOST:PORT" at the end of the first line of `text` that holds `marker`.
std::optional<std::uint16_t> port_after(std::string_view text, std::string_view marker);

}  // namespace marzipan::testing
