#pragma once
// A counting semaphore for coroutines on one event loop: at most `count` permits out at once,
// waiters served in the order they came. A waiter that is cancelled (its wait's cancellation
// slot, or its coroutine destroyed) leaves the line, and a permit handed to it meanwhile goes to
// the next one. Loop thread only; the semaphore outlives its permits and waiters.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <list>
#include <optional>

#include "util/latch.hpp"

namespace marzipan::util {

class AsyncSemaphore {
 public:
  // Gives its place back when it ends.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { reset(); }
    void reset();  // gives the place back now

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    AsyncSemaphore* owner_;
  };

  AsyncSemaphore(boost::asio::any_io_executor executor, std::size_t count);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // A permit, once one is free and every earlier waiter has had one; nothing once closed or when
  // the wait was cancelled.
  boost::asio::awaitable<std::optional<Permit>> acquire();
  // Wakes every waiter empty-handed; later acquires get nothing. Permits out stay valid.
  void close();

  std::size_t in_use() const { return in_use_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : wake(executor) {}
    Latch wake;           // released when a permit is handed to it or the semaphore closes
    bool handed = false;  // a permit passed to it by a release
  };
  void release();

  boost::asio::any_io_executor executor_;
  std::size_t count_;
  std::size_t in_use_ = 0;  // permits out, those handed to waiters not yet awake included
  bool closed_ = false;
  std::list<Waiter*> waiters_;
};

}  // namespace marzipan::util
