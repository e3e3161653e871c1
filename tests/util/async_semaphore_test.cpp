#include "util/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "support/test_loop.hpp"
#include "util/loop.hpp"

namespace marzipan::util {
namespace {

namespace asio = boost::asio;
using loop::Task;

// A semaphore of `count` permits and who got one, in order: a waiter's number, or its negative
// when it got none. Loop thread only.
struct Line {
  explicit Line(std::size_t count) : semaphore(testing::test_executor(), count) {}
  AsyncSemaphore semaphore;
  std::vector<int> served;
  asio::cancellation_signal cancel_first;
};

// Takes a permit, notes it, and gives it back at once.
Task<void> take(std::shared_ptr<Line> line, int who) {
  auto permit = co_await line->semaphore.acquire();
  line->served.push_back(permit ? who : -who);
}

void spawn_waiter(const std::shared_ptr<Line>& line, int who, bool cancellable = false) {
  if (cancellable)
    asio::co_spawn(testing::test_loop(), take(line, who),
                   asio::bind_cancellation_slot(line->cancel_first.slot(), asio::detached));
  else
    asio::co_spawn(testing::test_loop(), take(line, who), asio::detached);
}

// Lets the loop run the other coroutines until `count` waiters were served, at most 1,000 turns.
Task<bool> served(std::shared_ptr<Line> line, std::size_t count) {
  for (int turn = 0; turn < 1000 && line->served.size() < count; ++turn)
    co_await asio::post(testing::test_executor(), asio::use_awaitable);
  co_return line->served.size() >= count;
}

// A few turns of the loop, enough for spawned coroutines to reach their wait.
Task<void> settle() {
  for (int turn = 0; turn < 20; ++turn)
    co_await asio::post(testing::test_executor(), asio::use_awaitable);
}

Task<void> waiters_are_served_in_order_while_permits_are_bounded() {
  auto line = std::make_shared<Line>(2);
  auto first = co_await line->semaphore.acquire();
  auto second = co_await line->semaphore.acquire();
  EXPECT_TRUE(first && second);
  for (int who = 1; who <= 4; ++who) spawn_waiter(line, who);
  EXPECT_FALSE(co_await served(line, 1)) << "a waiter got a permit past the bound";
  EXPECT_EQ(line->semaphore.waiting(), 4u);
  first.reset();
  EXPECT_TRUE(co_await served(line, 4));
  EXPECT_EQ(line->served, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(line->semaphore.in_use(), 1u);
  second.reset();
  EXPECT_EQ(line->semaphore.in_use(), 0u);
}

Task<void> a_cancelled_waiter_leaves_the_line() {
  auto line = std::make_shared<Line>(1);
  auto held = co_await line->semaphore.acquire();
  spawn_waiter(line, 1, /*cancellable=*/true);
  spawn_waiter(line, 2);
  co_await settle();
  EXPECT_EQ(line->semaphore.waiting(), 2u);
  line->cancel_first.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(co_await served(line, 1));
  EXPECT_EQ(line->semaphore.waiting(), 1u);
  held.reset();
  EXPECT_TRUE(co_await served(line, 2));
  EXPECT_EQ(line->served, (std::vector<int>{-1, 2}));
  EXPECT_EQ(line->semaphore.in_use(), 0u);
}

Task<void> closing_wakes_every_waiter_empty_handed() {
  auto line = std::make_shared<Line>(1);
  auto held = co_await line->semaphore.acquire();
  for (int who = 1; who <= 3; ++who) spawn_waiter(line, who);
  co_await settle();
  line->semaphore.close();
  EXPECT_TRUE(co_await served(line, 3));
  EXPECT_EQ(line->served, (std::vector<int>{-1, -2, -3}));
  EXPECT_FALSE(co_await line->semaphore.acquire());
  EXPECT_EQ(line->semaphore.in_use(), 1u);  // the permit out stays valid until it is given back
  held.reset();
  EXPECT_EQ(line->semaphore.in_use(), 0u);
}

TEST(AsyncSemaphore, WaitersAreServedInOrderWhilePermitsAreBounded) {
  testing::run(waiters_are_served_in_order_while_permits_are_bounded());
}

TEST(AsyncSemaphore, ACancelledWaiterLeavesTheLineAndTheNextIsServed) {
  testing::run(a_cancelled_waiter_leaves_the_line());
}

TEST(AsyncSemaphore, ClosingWakesEveryWaiterEmptyHanded) {
  testing::run(closing_wakes_every_waiter_empty_handed());
}

}  // namespace
}  // namespace marzipan::util
