#include "util/in_flight.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "support/test_loop.hpp"
#include "util/loop.hpp"

namespace marzipan::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
  bool settled = false;
  Clock::duration took{};
};

loop::Task<void> end_after(std::shared_ptr<std::optional<InFlight::Held>> answer,
                           Clock::duration wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(loop::use_tuple);
  answer->reset();
}

// Two answers counted, the first ending after `first`, the second after `second` (never: none);
// whether and when the count settled within `grace`.
loop::Task<Outcome> settle(Clock::duration first, std::optional<Clock::duration> second,
                           Clock::duration grace) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto counter = std::make_shared<InFlight>(executor);
  auto one = std::make_shared<std::optional<InFlight::Held>>(std::in_place, counter);
  auto two = std::make_shared<std::optional<InFlight::Held>>(std::in_place, counter);
  boost::asio::co_spawn(executor, end_after(one, first), boost::asio::detached);
  if (second) boost::asio::co_spawn(executor, end_after(two, *second), boost::asio::detached);
  const auto began = Clock::now();
  const bool settled = co_await InFlight::settled(counter, began + grace);
  Outcome outcome{settled, Clock::now() - began};
  two->reset();
  co_return outcome;
}

TEST(InFlight, SettlesWhenTheLastAnswerEndsNotTheFirst) {
  const auto outcome = testing::run(settle(20ms, 150ms, 10s));
  EXPECT_TRUE(outcome.settled);
  EXPECT_GE(outcome.took, 150ms);
  EXPECT_LT(outcome.took, 5s);
}

TEST(InFlight, GivesUpAtTheDeadlineWithAnAnswerStillRunning) {
  const auto outcome = testing::run(settle(20ms, std::nullopt, 200ms));
  EXPECT_FALSE(outcome.settled);
  EXPECT_GE(outcome.took, 200ms);
  EXPECT_LT(outcome.took, 5s);
}

TEST(InFlight, SettlesAtOnceWithNothingCounted) {
  const auto settled = testing::run([]() -> loop::Task<bool> {
    auto counter = std::make_shared<InFlight>(co_await boost::asio::this_coro::executor);
    { const InFlight::Held counted(counter); }
    const InFlight::Held uncounted(nullptr);
    co_return co_await InFlight::settled(counter, Clock::now());
  }());
  EXPECT_TRUE(settled);
}

}  // namespace
}  // namespace marzipan::util
