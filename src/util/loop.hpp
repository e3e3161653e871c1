#pragma once
// The one event loop of the process and the small fixed pool beside it.
//
// Every network exchange, timer and handler of the bot is a coroutine on the loop, which main owns
// and runs on its own thread; each component is given the loop's executor. Work that takes CPU
// time or blocks (parsing a large document, reading or writing a file) goes to the pool and is
// awaited, so the loop never stalls.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace marzipan::loop {

template <class T>
using Task = boost::asio::awaitable<T>;
// The completion token of the loop's coroutines: an operation's error comes back as a value.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The pool's threads, fixed in number (two), started on first use.
boost::asio::thread_pool& pool();

// Writes one diagnostic line for an exception that escaped a coroutine; never throws.
void report_fault(std::string_view where, const std::exception_ptr& fault) noexcept;

// A completion handler for co_spawn that reports an escaped exception instead of dropping it.
struct Reported {
  std::string_view where;
  void operator()(const std::exception_ptr& fault) const noexcept {
    if (fault) report_fault(where, fault);
  }
};

namespace detail {
template <class F, class... Args>
Task<std::invoke_result_t<F&, Args&...>> call(F work, Args... arguments) {
  co_return std::invoke(work, arguments...);
}
}  // namespace detail

// Runs `work(arguments...)` on the pool and resumes the calling coroutine, on its own executor,
// with the result; an exception thrown by `work` is rethrown in the caller. Pass a plain function
// and its arguments rather than a lambda made inside a coroutine: GCC 12 can corrupt the captures
// of such a lambda (a captured std::string) when it is moved into another coroutine's frame.
template <class F, class... Args>
auto on_pool(F work, Args... arguments) -> Task<std::invoke_result_t<F&, Args&...>> {
  return boost::asio::co_spawn(pool(), detail::call(std::move(work), std::move(arguments)...),
                               boost::asio::use_awaitable);
}

}  // namespace marzipan::loop
