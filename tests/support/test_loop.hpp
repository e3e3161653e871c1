#pragma once
// The tests' event loop: one io_context, run on a thread of its own for the whole test program,
// as main runs the bot's on its thread. A test hands it the components' executor and runs a
// coroutine to completion on it from the test's own thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "util/loop.hpp"

namespace marzipan::testing {

boost::asio::io_context& test_loop();
boost::asio::any_io_executor test_executor();

namespace detail {
template <class T>
loop::Task<std::optional<T>> held(loop::Task<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task` on the test loop and waits for its end; its exception is rethrown here. Never on
// the loop's own thread.
template <class T>
T run(loop::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(test_loop(), std::move(task), boost::asio::use_future).get();
  } else {
    // Through an optional: the loop's futures need a value that can be made empty.
    return *boost::asio::co_spawn(test_loop(), detail::held(std::move(task)),
                                  boost::asio::use_future)
                .get();
  }
}

}  // namespace marzipan::testing
