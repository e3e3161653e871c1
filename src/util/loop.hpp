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
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace marzipan::util::loop {

template <class T>
using Task = boost::asio::awaitable<T>;
// The completion token of the loop's coroutines: an operation's error comes back as a value.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// State that belongs to one loop rather than to the process: made on its first use, owned by
// the loop's io_context (which main owns) and ended with it. A T is default-constructible.
template <class T>
class LoopState : public boost::asio::execution_context::service {
 public:
  // Asio finds a service by this id's address. (A key_type would make it compare type names,
  // with strcmp, against every service of the loop on each lookup.)
  static inline boost::asio::execution_context::id id;  // NOLINT: Asio's service key
  explicit LoopState(boost::asio::execution_context& owner)
      : boost::asio::execution_context::service(owner) {}
  T value;

 private:
  void shutdown() override {}
};

// The loop's own T, for code running on `executor`'s loop.
template <class T>
T& of_loop(const boost::asio::any_io_executor& executor) {
  auto& owner = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::use_service<LoopState<T>>(owner).value;
}

// The loop's pool: threads fixed in number (two), started on first use.
struct Pool {
  boost::asio::thread_pool threads{2};
};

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
  const auto executor = co_await boost::asio::this_coro::executor;
  auto& threads = of_loop<Pool>(executor).threads;
  co_return co_await boost::asio::co_spawn(
      threads, detail::call(std::move(work), std::move(arguments)...), boost::asio::use_awaitable);
}

}  // namespace marzipan::util::loop
