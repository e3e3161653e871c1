#pragma once
// Whether a kept-alive connection may carry the next request: an idle socket with bytes waiting
// (an answer nobody asked for) or closed by its peer is stale, and is closed rather than reused.
#include <poll.h>

namespace marzipan::net {

inline bool idle_socket_gone_stale(int descriptor) {
  if (descriptor < 0) return true;
  pollfd waiting{};
  waiting.fd = descriptor;
  waiting.events = POLLIN | POLLRDHUP;
  return ::poll(&waiting, 1, 0) != 0;
}

}  // namespace marzipan::net
