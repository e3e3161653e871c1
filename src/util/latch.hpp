#pragma once
// The one way a coroutine waits to be woken or stopped: a latch that, once released, ends every
// wait on it and every later one at once. Built on a channel nobody sends on, whose close is the
// release; a wait is an ordinary operation, so it races a timer with `||` and leaves on its
// cancellation slot. Loop thread only; it outlives its waits.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>

#include <tuple>

#include "util/loop.hpp"

namespace marzipan::util {

class Latch {
 public:
  explicit Latch(const boost::asio::any_io_executor& executor) : channel_(executor) {}

  // Wakes every wait now and every later one at once.
  void release() { channel_.close(); }
  bool released() const { return !channel_.is_open(); }
  // Shut again once released, for a latch that is released more than once; no wait is on it
  // then, for a release ended them all.
  void rearm() {
    if (released()) channel_.reset();
  }

  // Ends once released (its error is then channel_closed) or when cancelled.
  loop::Task<std::tuple<boost::system::error_code>> wait() {
    return channel_.async_receive(loop::use_tuple);
  }

 private:
  boost::asio::experimental::channel<void(boost::system::error_code)> channel_;
};

}  // namespace marzipan::util
