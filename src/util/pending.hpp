#pragma once
// A result still being worked out, waited for with a deadline: by a task of its own (start), or
// set once by whoever has it (set). The wait may end first; a task then goes on by itself until
// its own bound ends it, and its result is kept for a later wait, or dropped. For work with such
// a bound only, never for work that would run for ever.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "util/latch.hpp"
#include "util/loop.hpp"

namespace marzipan::util::loop {

template <class T>
class Pending {
 public:
  Pending() : state_(std::make_shared<State>()) {}

  // Starts `work` on `executor`'s loop. `where` names it in the report of a fault it throws.
  static Pending start(const boost::asio::any_io_executor& executor, Task<T> work,
                       std::string_view where) {
    Pending pending;
    boost::asio::co_spawn(executor, fill(pending, std::move(work)), Reported{where});
    return pending;
  }

  // The result, unless one is in already; wakes the waits. On the loop.
  void set(T result) const {
    if (state_->result) return;
    state_->result.emplace(std::move(result));
    if (state_->done) state_->done->release();
  }

  // Whether the result is in by `deadline`. On the loop.
  Task<bool> ready_by(std::chrono::steady_clock::time_point deadline) const {
    return wait(state_, deadline);
  }
  // The result, once ready_by said so.
  T& value() const { return *state_->result; }

 private:
  struct State {
    std::optional<T> result;
    // Released when the result is in, which wakes every wait on it. Made by the first wait, on
    // its loop.
    std::optional<util::Latch> done;
  };
  static Task<void> fill(Pending pending, Task<T> work) {
    T result = co_await std::move(work);
    pending.set(std::move(result));
  }
  static Task<bool> wait(std::shared_ptr<State> state,
                         std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!state->result) {
      const auto executor = co_await boost::asio::this_coro::executor;
      if (!state->done) state->done.emplace(executor);
      boost::asio::steady_timer limit(executor, deadline);
      co_await (state->done->wait() || limit.async_wait(use_tuple));
    }
    co_return state->result.has_value();
  }

  std::shared_ptr<State> state_;
};

}  // namespace marzipan::util::loop
