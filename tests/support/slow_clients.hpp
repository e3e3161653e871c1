#pragma once
// Hostile clients of a listener on 127.0.0.1: a number of connections that each send the same
// opening bytes (one byte, a head, a head and part of a body) and then nothing, each opened again
// as soon as the listener closes it, on one thread of their own until destroyed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace marzipan::testing {

class SlowClients {
 public:
  SlowClients(std::uint16_t port, std::size_t count, std::string opening);
  ~SlowClients();  // closes every connection
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Connections that had sent their opening when the listener closed them.
  std::size_t cut() const { return cut_.load(); }
  // Connections open now with their opening sent.
  std::size_t holding() const { return holding_.load(); }

 private:
  void run();

  const std::uint16_t port_;
  const std::size_t count_;
  const std::string opening_;
  int wake_[2] = {-1, -1};  // a pipe: a byte on it ends run()
  std::atomic<std::size_t> cut_{0};
  std::atomic<std::size_t> holding_{0};
  std::thread thread_;
};

}  // namespace marzipan::testing
