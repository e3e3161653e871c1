// The shipped binary under load through the fakes: however many commands wait at once, it runs on
// its fixed set of threads, and a slow lookup holds up no other command.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/defaults.hpp"
#include "support/fake_world.hpp"
#include "support/paths.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;

long threads_of(pid_t pid) { return process_status_field(pid, "Threads"); }

// Every waiting lookup holds a connection through the proxy to the fake: three descriptors each
// in this process, one in the bot.
void allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

long links_in(const std::vector<FakeWorld::Reply>& replies) {
  return std::count_if(replies.begin(), replies.end(),
                       [](const auto& reply) { return reply.content.starts_with("https://"); });
}

// Replies to the image commands, which go to channels 600000 and up.
std::size_t lookup_replies(const std::vector<FakeWorld::Reply>& replies) {
  return static_cast<std::size_t>(
      std::count_if(replies.begin(), replies.end(),
                    [](const auto& reply) { return reply.channel.starts_with("6"); }));
}

class Load : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "bot " << world->bot().transcript();
  }
  std::unique_ptr<FakeWorld> world;
};

TEST_F(Load, AThousandImageCommandsInFlightKeepTheThreadCount) {
  constexpr std::size_t commands = 1000;
  allow_descriptors(4 * commands + 256);
  world = std::make_unique<FakeWorld>();
  FakeReply slow;
  slow.body = read_fixture("reddit-listing-100.json");
  slow.stall_body = 2s;  // headers at once: every lookup is in flight until the bodies come
  // A word of its own per command, so that no answer can come from the cache.
  for (std::size_t i = 0; i < commands; ++i)
    world->reddit.serve_listing("slow" + std::to_string(i), slow);
  ASSERT_TRUE(world->start_and_wait_running());
  const pid_t bot = world->bot().pid();
  ASSERT_TRUE(world->ask("m.roll").has_value());
  const long idle = threads_of(bot);

  const std::size_t requests_before = world->reddit.request_count();
  for (std::size_t i = 0; i < commands; ++i)
    ASSERT_TRUE(world->say("m.slow" + std::to_string(i), std::to_string(600000 + i)));
  // Sampled while the lookups reach the fake and wait for their bodies. Once as many wait at once
  // as the bot opens connections to one host (the rest wait their turn inside the bot), a command
  // that needs no lookup is asked for.
  constexpr std::size_t side_by_side = net::defaults::connections_per_host_limit;
  long most = idle;
  std::size_t most_waiting = 0;
  bool roll_asked = false;
  const auto give_up = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < give_up) {
    most = std::max(most, threads_of(bot));
    const std::size_t arrived = world->reddit.request_count() - requests_before;
    const std::size_t answered = lookup_replies(world->replies());
    most_waiting = std::max(most_waiting, arrived - std::min(arrived, answered));
    if (!roll_asked && most_waiting >= side_by_side) roll_asked = world->say("m.roll", "555");
    if (answered == commands) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(most, idle);
  EXPECT_GE(most_waiting, side_by_side) << "the lookups never waited side by side";
  ASSERT_TRUE(roll_asked);

  // Every command is answered once, the roll before the lookups that waited beside it; on a
  // loaded machine a lookup may run out of time.
  ASSERT_TRUE(world->wait_for_replies(commands + 2, 120s));
  const auto replies = world->replies();
  const auto roll = std::find_if(replies.begin(), replies.end(),
                                 [](const auto& reply) { return reply.channel == "555"; });
  ASSERT_NE(roll, replies.end());
  EXPECT_GT(lookup_replies({roll, replies.end()}), 0u) << "the roll waited for every lookup";
  std::map<std::string, int> per_channel;
  for (const auto& reply : replies)
    if (reply.channel.starts_with("6")) ++per_channel[reply.channel];
  EXPECT_EQ(per_channel.size(), commands);
  EXPECT_TRUE(std::all_of(per_channel.begin(), per_channel.end(),
                          [](const auto& entry) { return entry.second == 1; }));
  EXPECT_GT(links_in(replies), 0);
  EXPECT_EQ(threads_of(bot), idle);
}

}  // namespace
}  // namespace marzipan::testing
