#include "support/slow_clients.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

namespace marzipan::testing {

namespace {

// A non-blocking connection to 127.0.0.1:port on its way; -1 when no socket could be made.
int connect_to(std::uint16_t port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

}  // namespace

SlowClients::SlowClients(std::uint16_t port, std::size_t count, std::string opening)
    : port_(port), count_(count), opening_(std::move(opening)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  thread_ = std::thread([this] { run(); });
}

SlowClients::~SlowClients() {
  const char stop = 1;
  [[maybe_unused]] const auto written = ::write(wake_[1], &stop, 1);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void SlowClients::run() {
  // Slot i watches connection i; the last watches the wake pipe. A connection waits for its
  // connect (POLLOUT), sends its opening, then waits for the listener to close it (POLLIN).
  std::vector<pollfd> watched(count_ + 1);
  std::vector<bool> sent(count_, false);
  const auto open = [&](std::size_t i) {
    watched[i] = {connect_to(port_), POLLOUT, 0};
    sent[i] = false;
  };
  for (std::size_t i = 0; i < count_; ++i) open(i);
  watched[count_] = {wake_[0], POLLIN, 0};
  char sink[4096];
  for (;;) {
    const int ready = ::poll(watched.data(), watched.size(), 100);
    if (ready < 0 && errno != EINTR) break;
    if (watched[count_].revents != 0) break;
    for (std::size_t i = 0; i < count_; ++i) {
      pollfd& slot = watched[i];
      if (slot.fd < 0) {  // no socket could be made: tried again on every turn
        open(i);
        continue;
      }
      if (slot.revents == 0) continue;
      bool closed = (slot.revents & (POLLERR | POLLHUP)) != 0;
      if (!closed && !sent[i]) {
        closed = ::send(slot.fd, opening_.data(), opening_.size(), MSG_NOSIGNAL) !=
                 static_cast<ssize_t>(opening_.size());
        if (!closed) {
          sent[i] = true;
          slot.events = POLLIN;
          ++holding_;
        }
      } else if (!closed) {
        // An answer (a refusal, say) is read and dropped; the end of the connection is a close.
        const ssize_t got = ::recv(slot.fd, sink, sizeof sink, 0);
        closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
      }
      if (!closed) continue;
      if (sent[i]) {
        --holding_;
        ++cut_;
      }
      ::close(slot.fd);
      open(i);
    }
  }
  for (std::size_t i = 0; i < count_; ++i)
    if (watched[i].fd >= 0) ::close(watched[i].fd);
}

}  // namespace marzipan::testing
