#include "util/in_flight.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <utility>

namespace marzipan::util {

InFlight::InFlight(const boost::asio::any_io_executor& executor) : zero_(executor) {}

InFlight::Held::Held(std::shared_ptr<InFlight> counter) : counter_(std::move(counter)) {
  if (counter_) counter_->add();
}

InFlight::Held::~Held() {
  if (counter_) counter_->done();
}

void InFlight::done() {
  if (count_ > 0 && --count_ == 0) zero_.release();
}

loop::Task<bool> InFlight::settled(std::shared_ptr<InFlight> counter,
                                   std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A wake at zero may come while a new answer has begun since: the count is asked again.
  while (counter->count_ > 0 && std::chrono::steady_clock::now() < deadline) {
    counter->zero_.rearm();
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, deadline);
    co_await (counter->zero_.wait() || limit.async_wait(loop::use_tuple));
  }
  co_return counter->count_ == 0;
}

}  // namespace marzipan::util
