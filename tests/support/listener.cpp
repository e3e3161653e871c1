#include "support/listener.hpp"

#include <sys/socket.h>

#include <utility>

namespace marzipan::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener(Serve serve)
    : serve_(std::move(serve)),
      acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { accept_loop(); });
}

Listener::~Listener() { stop(); }

bool Listener::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void Listener::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  stopped_.notify_all();
  // On Linux shutting a listening socket down wakes the blocked accept().
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int descriptor : open_) ::shutdown(descriptor, SHUT_RDWR);
  }
  for (Connection& connection : connections_) {
    if (connection.thread.joinable()) connection.thread.join();
  }
  connections_.clear();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

bool Listener::track(int descriptor) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  open_.insert(descriptor);
  return true;
}

void Listener::untrack(int descriptor) {
  std::lock_guard lock(mutex_);
  open_.erase(descriptor);
}

bool Listener::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, duration, [this] { return stopping_; });
}

bool Listener::wait_for_open_at_most(std::size_t most, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return closed_.wait_for(lock, timeout, [&] { return open_now_.load() <= most; });
}

void Listener::reap_finished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->finished.load()) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Listener::accept_loop() {
  for (;;) {
    boost::system::error_code error;
    tcp::socket accepted = acceptor_.accept(error);
    std::lock_guard lock(mutex_);
    if (error || stopping_) return;
    reap_finished();
    ++accepted_;
    if (++open_now_ > open_peak_) open_peak_ = open_now_.load();  // both change under the lock
    accepted.set_option(tcp::no_delay(true), error);
    // The connection's socket lives on its own thread's io_context, never touched by this one.
    const int descriptor = accepted.release(error);
    if (error) continue;
    open_.insert(descriptor);
    Connection& connection = connections_.emplace_back();
    connection.thread = std::thread([this, &connection, descriptor] {
      {
        asio::io_context context;
        tcp::socket socket(context, tcp::v4(), descriptor);
        serve_(context, socket);
        untrack(descriptor);  // before the descriptor closes and its number can be reused
      }
      {
        std::lock_guard closing(mutex_);
        --open_now_;
      }
      closed_.notify_all();
      connection.finished = true;
    });
  }
}

}  // namespace marzipan::testing
