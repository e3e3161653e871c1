#pragma once
// The accepting half every harness server shares: a listening socket on 127.0.0.1 (port 0) and one
// thread per accepted connection. stop() (and the destructor) wakes every blocked call by shutting
// the sockets down, then joins all threads, so a server never outlives its test.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace marzipan::testing {

class Listener {
 public:
  // Runs on the connection's own thread; the socket belongs to `context`, which nothing else runs.
  using Serve =
      std::function<void(boost::asio::io_context& context, boost::asio::ip::tcp::socket& socket)>;

  explicit Listener(Serve serve);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void stop();
  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }
  // Connections accepted and not yet closed, and the most there were at once.
  std::size_t open_now() const { return open_now_.load(); }
  std::size_t open_peak() const { return open_peak_.load(); }
  // Waits until at most `most` connections are open, for `timeout` at most; false if not.
  bool wait_for_open_at_most(std::size_t most, std::chrono::milliseconds timeout);
  bool stopping() const;

  // Another descriptor for stop() to shut down (an outgoing socket of a connection). false when
  // stopping already: the caller gives up. untrack() before closing the descriptor.
  bool track(int descriptor);
  void untrack(int descriptor);
  // Waits `duration`; returns early with false when stopping.
  bool pause(std::chrono::milliseconds duration);

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void accept_loop();
  void reap_finished();

  Serve serve_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_now_{0};
  std::atomic<std::size_t> open_peak_{0};

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::condition_variable closed_;  // a connection closed
  bool stopping_ = false;
  std::set<int> open_;
  std::list<Connection> connections_;
  std::thread accept_thread_;
};

}  // namespace marzipan::testing
