#pragma once
// How the network layer bounds a wait. An operation on a stream takes the deadline from the
// stream itself: Beast's tcp_stream expiry (expires_at), which the TLS stream passes down, closes
// the socket when it passes, so a stream that timed out is never used again. Any other wait (a
// name lookup, a latch) races one timer set to the deadline with `before`, and whichever ends
// first cancels the other (Asio's per-operation cancellation). A stream an operation was
// cancelled on is in an unknown state and is never used again.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <string>
#include <tuple>
#include <utility>

#include "util/loop.hpp"

namespace marzipan::net {

using Deadline = std::chrono::steady_clock::time_point;

// `operation` (awaited with loop::use_tuple) unless `deadline` passes first; then its error is
// asio::error::timed_out.
template <class... Values>
boost::asio::awaitable<std::tuple<boost::system::error_code, Values...>> before(
    Deadline deadline,
    boost::asio::awaitable<std::tuple<boost::system::error_code, Values...>> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto outcome = co_await (std::move(operation) || timer.async_wait(util::loop::use_tuple));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  std::tuple<boost::system::error_code, Values...> timed_out{};
  std::get<0>(timed_out) = boost::asio::error::timed_out;
  co_return timed_out;
}

// Whether a deadline ended the operation, the stream's own or a race's.
inline bool timed_out(const boost::system::error_code& error) {
  return error == boost::asio::error::timed_out || error == boost::beast::error::timeout;
}

// An error as a step's message says it: every way a deadline ends a step reads "timed out".
inline std::string described(const boost::system::error_code& error) {
  if (timed_out(error) || error == boost::asio::error::operation_aborted) return "timed out";
  return error.message();
}

}  // namespace marzipan::net
