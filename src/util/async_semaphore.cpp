#include "util/async_semaphore.hpp"

namespace marzipan::util {

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void AsyncSemaphore::Permit::reset() {
  if (owner_ == nullptr) return;
  auto* owner = owner_;
  owner_ = nullptr;
  owner->release();
}

AsyncSemaphore::AsyncSemaphore(boost::asio::any_io_executor executor, std::size_t count)
    : executor_(std::move(executor)), count_(count) {}

boost::asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  if (closed_) co_return std::nullopt;
  if (in_use_ < count_ && waiters_.empty()) {
    ++in_use_;
    co_return Permit(this);
  }
  Waiter waiter(executor_);
  const auto place = waiters_.insert(waiters_.end(), &waiter);
  // Runs however the wait ends, the coroutine's destruction included: out of the line, and a
  // permit handed over but not taken passes on.
  struct Leave {
    AsyncSemaphore& semaphore;
    Waiter& waiter;
    std::list<Waiter*>::iterator place;
    bool taken = false;
    ~Leave() {
      if (!waiter.handed)
        semaphore.waiters_.erase(place);
      else if (!taken)
        semaphore.release();
    }
  } leave{*this, waiter, place};
  co_await waiter.wake.wait();
  if (!waiter.handed || closed_) co_return std::nullopt;
  leave.taken = true;
  co_return Permit(this);
}

void AsyncSemaphore::release() {
  if (waiters_.empty() || closed_) {
    --in_use_;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->handed = true;
  next->wake.release();
}

void AsyncSemaphore::close() {
  closed_ = true;
  for (Waiter* waiter : waiters_) waiter->wake.release();
}

}  // namespace marzipan::util
