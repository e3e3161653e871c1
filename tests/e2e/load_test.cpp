// The shipped binary under load through the fakes: however many commands wait at once, it runs on
// its fixed set of threads, and a slow lookup holds up no other command.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

class Load : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "bot stdout:\n" << world->bot().standard_output() << "\nbot stderr:\n"
                << world->bot().standard_error() << "\n";
    }
  }
  std::unique_ptr<FakeWorld> world;
};

TEST_F(Load, AThousandImageCommandsInFlightKeepTheThreadCount) {
  constexpr int commands = 1000;
  allow_descriptors(4 * commands + 256);
  world = std::make_unique<FakeWorld>();
  FakeReply slow;
  slow.body = read_fixture("reddit-listing-100.json");
  slow.stall_body = 2s;  // headers at once: every lookup is in flight until the bodies come
  // A word of its own per command, so that no answer can come from the cache.
  for (int i = 0; i < commands; ++i) world->reddit.serve_listing("slow" + std::to_string(i), slow);
  ASSERT_TRUE(world->start_and_wait_running());
  const pid_t bot = world->bot().pid();
  ASSERT_TRUE(world->ask("m.roll").has_value());
  const long idle = threads_of(bot);

  const std::size_t requests_before = world->reddit.request_count();
  for (int i = 0; i < commands; ++i)
    ASSERT_TRUE(world->say("m.slow" + std::to_string(i), std::to_string(600000 + i)));
  // Sampled while the lookups reach the fake and wait for their bodies.
  long most = idle;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (world->reddit.request_count() < requests_before + commands &&
         std::chrono::steady_clock::now() < give_up) {
    most = std::max(most, threads_of(bot));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(world->reddit.request_count(), requests_before + commands);
  most = std::max(most, threads_of(bot));
  EXPECT_EQ(most, idle);

  // A command that needs no lookup is answered while the lookups still wait.
  EXPECT_TRUE(world->ask("m.roll", "555", 10s).has_value());
  const auto links_by_then = links_in(world->replies());
  EXPECT_LT(links_by_then, commands) << "the roll waited behind every held-back lookup";

  // Every command is answered once; on a loaded machine a lookup may run out of time.
  EXPECT_TRUE(world->wait_for_replies(static_cast<std::size_t>(commands) + 2, 120s));
  std::map<std::string, int> per_channel;
  for (const auto& reply : world->replies())
    if (reply.channel.starts_with("6")) ++per_channel[reply.channel];
  EXPECT_EQ(per_channel.size(), static_cast<std::size_t>(commands));
  EXPECT_TRUE(std::all_of(per_channel.begin(), per_channel.end(),
                          [](const auto& entry) { return entry.second == 1; }));
  EXPECT_GT(links_in(world->replies()), 0);
  EXPECT_EQ(threads_of(bot), idle);
}

}  // namespace
}  // namespace marzipan::testing
