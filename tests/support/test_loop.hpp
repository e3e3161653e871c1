#pragma once
// The tests' event loops, each an io_context run on a thread of its own, as main runs the bot's
// on its thread: one for the whole test program, and one a fixture may own so that what a loop
// holds (metrics, health) starts afresh with each test. A test hands a loop's executor to the
// components and runs a coroutine to completion on it from the test's own thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/loop.hpp"

namespace marzipan::testing {

boost::asio::io_context& test_loop();
boost::asio::any_io_executor test_executor();

namespace detail {
template <class T>
util::loop::Task<std::optional<T>> held(util::loop::Task<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task` on `io` and waits for its end; its exception is rethrown here. Never on the loop's
// own thread.
template <class T>
T run_on(boost::asio::io_context& io, util::loop::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  } else {
    // Through an optional: the loop's futures need a value that can be made empty.
    return *boost::asio::co_spawn(io, detail::held(std::move(task)), boost::asio::use_future).get();
  }
}

// Runs `task` on the test program's loop, as run_on does.
template <class T>
T run(util::loop::Task<T> task) {
  return run_on(test_loop(), std::move(task));
}

// A loop of one fixture's own, running while it lives. Destroyed, it stops and its thread is
// joined before the coroutines still suspended on it are dropped.
class OwnLoop {
 public:
  OwnLoop();
  ~OwnLoop();
  OwnLoop(const OwnLoop&) = delete;
  OwnLoop& operator=(const OwnLoop&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  template <class T>
  T run(util::loop::Task<T> task) {
    return run_on(io_, std::move(task));
  }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_;
};

}  // namespace marzipan::testing
