// One fetch per key shared by its waiters: a waiter gets what the leader gives, or the fallback
// when the leader ends without giving, or nothing past its own deadline.
#include "util/shared_fetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

#include "support/test_loop.hpp"

namespace marzipan::util {
namespace {

using namespace std::chrono_literals;
using Fetches = SharedFetches<std::string, int>;

// A waiter of `key`, then the leader's way out: what it gave (or nothing), after `lead_for`.
loop::Task<std::optional<int>> waited(std::optional<int> given, std::chrono::milliseconds lead_for,
                                      std::chrono::milliseconds wait_limit) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto fetches = std::make_shared<Fetches>();
  auto leader = std::make_shared<Fetches::Leader>(*fetches, "aww", -1);
  EXPECT_TRUE(fetches->running("aww"));
  EXPECT_FALSE(fetches->running("cats"));
  auto lead = [](std::shared_ptr<Fetches::Leader> held, std::optional<int> result,
                 std::chrono::milliseconds after) -> loop::Task<void> {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, after);
    co_await pause.async_wait(loop::use_tuple);
    if (result) held->give(*result);
  };
  boost::asio::co_spawn(executor, lead(std::move(leader), given, lead_for), boost::asio::detached);
  const loop::Pending<int> result = fetches->result_of("aww");
  std::optional<int> answer;
  if (co_await result.ready_by(std::chrono::steady_clock::now() + wait_limit))
    answer = result.value();
  // Once the leader ended, the key is free for the next fetch.
  boost::asio::steady_timer settle(executor, lead_for + 50ms);
  co_await settle.async_wait(loop::use_tuple);
  EXPECT_FALSE(fetches->running("aww"));
  co_return answer;
}

TEST(SharedFetches, AWaiterGetsTheResultTheFallbackOrNothingPastItsDeadline) {
  EXPECT_EQ(testing::run(waited(7, 20ms, 5s)), 7);
  EXPECT_EQ(testing::run(waited(std::nullopt, 20ms, 5s)), -1);  // ended without giving
  EXPECT_EQ(testing::run(waited(7, 400ms, 20ms)), std::nullopt);
}

}  // namespace
}  // namespace marzipan::util
