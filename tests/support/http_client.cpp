#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace marzipan::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t most_answer_bytes = 16u << 20;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<HttpAnswer> parse_answer(const std::string& raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return std::nullopt;
  HttpAnswer answer;
  const std::string_view status = std::string_view(raw).substr(9, 3);
  if (std::from_chars(status.data(), status.data() + status.size(), answer.status).ec !=
      std::errc{})
    return std::nullopt;
  std::size_t line_start = raw.find("\r\n") + 2;
  while (line_start < head_end) {
    const std::size_t line_end = raw.find("\r\n", line_start);
    const std::string_view line = std::string_view(raw).substr(line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    const std::string name =
        colon == std::string_view::npos ? std::string() : lower(line.substr(0, colon));
    const std::string_view value = colon == std::string_view::npos
                                       ? std::string_view()
                                       : line.substr(std::min(line.size(), colon + 2));
    if (name == "content-type") answer.content_type = std::string(value);
    if (name == "connection") answer.closes = lower(value) == "close";
    line_start = line_end + 2;
  }
  answer.body = raw.substr(head_end + 4);
  return answer;
}

}  // namespace

RawConnection::RawConnection(std::uint16_t port) {
  descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool RawConnection::send(std::string_view bytes) {
  while (descriptor_ >= 0 && !bytes.empty()) {
    const ssize_t sent = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return descriptor_ >= 0;
}

RawConnection::Received RawConnection::receive(Clock::time_point give_up, std::string& into) const {
  char chunk[16384];
  for (;;) {  // ends with bytes, the end of the connection or the deadline
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) return Received::timed_out;
    pollfd waiting{descriptor_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Received::timed_out;
    const ssize_t got = ::recv(descriptor_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Received::closed;
    into.append(chunk, static_cast<std::size_t>(got));
    return Received::bytes;
  }
}

std::optional<std::string> RawConnection::wait_closed(std::chrono::milliseconds deadline) {
  if (descriptor_ < 0) return std::string{};
  const auto give_up = Clock::now() + deadline;
  std::string received = std::exchange(pending_, {});
  while (received.size() < most_answer_bytes) {
    const Received got = receive(give_up, received);
    if (got == Received::timed_out) return std::nullopt;
    if (got == Received::closed) return received;  // closed or reset
  }
  return received;
}

std::optional<HttpAnswer> RawConnection::read_answer(std::chrono::milliseconds deadline) {
  const auto give_up = Clock::now() + deadline;
  // Reads until the head and the Content-Length it declares are all in; bounded by the deadline
  // and by the answer size.
  while (descriptor_ >= 0 && pending_.size() < most_answer_bytes) {
    const std::size_t head_end = pending_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string head = lower(std::string_view(pending_).substr(0, head_end + 2));
      const std::size_t field = head.find("\r\ncontent-length:");
      std::size_t length = 0;
      if (field != std::string::npos) {
        const char* digits = head.c_str() + field + 17;
        while (*digits == ' ') ++digits;
        std::from_chars(digits, head.c_str() + head.size(), length);
      }
      if (pending_.size() >= head_end + 4 + length) {
        auto answer = parse_answer(pending_.substr(0, head_end + 4 + length));
        pending_.erase(0, head_end + 4 + length);
        return answer;
      }
    }
    if (receive(give_up, pending_) != Received::bytes) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<HttpAnswer> http_get(std::uint16_t port, std::string_view target,
                                   std::string_view method, std::chrono::milliseconds deadline) {
  RawConnection connection(port);
  const std::string request = std::string(method) + " " + std::string(target) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!connection.send(request)) return std::nullopt;
  const auto raw = connection.wait_closed(deadline);
  if (!raw) return std::nullopt;
  return parse_answer(*raw);
}

std::uint16_t free_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(probe);
  return port;
}

std::optional<std::uint16_t> port_after(std::string_view text, std::string_view marker) {
  const std::size_t found = text.find(marker);
  if (found == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(found);
  line = line.substr(0, line.find('\n'));
  const std::size_t colon = line.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint16_t port = 0;
  const std::string_view digits = line.substr(colon + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc{} || port == 0) return std::nullopt;
  return port;
}

}  // namespace marzipan::testing
