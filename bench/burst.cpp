// The shipped binary answering a burst of "m.roll" commands through the fakes: wall time, CPU
// seconds of the bot process, reply latency and resident memory. Prints one "name value unit" line
// per figure.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_world.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using marzipan::testing::FakeWorld;

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const int commands = argc > 1 ? std::stoi(argv[1]) : 10000;
  const int channels = argc > 2 ? std::stoi(argv[2]) : 100;

  FakeWorld world;
  if (!world.start_and_wait_running()) {
    std::fprintf(stderr, "the bot did not start\n%s\n", world.bot().standard_error().c_str());
    return 1;
  }
  const pid_t bot = world.bot().pid();
  // Idle after READY: one round trip first, so the REST client is warmed like in service.
  world.ask("m.roll");
  const long idle_kib = resident_kib(bot);
  const double cpu_before = cpu_seconds(bot);
  const std::size_t replies_before = world.replies().size();

  // Every command has an author of its own, so each reply is matched to its command exactly.
  std::map<std::string, Clock::time_point> sent_at;
  const auto start = Clock::now();
  for (int i = 0; i < commands; ++i) {
    const std::string author = std::to_string(100000 + i);
    sent_at[author] = Clock::now();
    if (!world.say("m.roll", std::to_string(700000 + i % channels), author)) {
      std::fprintf(stderr, "the gateway had no session at command %d\n", i);
      return 1;
    }
  }
  const bool complete = world.wait_for_replies(replies_before + commands, 300s);
  const auto record = world.discord.record();
  const double cpu = cpu_seconds(bot) - cpu_before;
  const long burst_kib = resident_kib(bot);

  std::vector<double> latencies_ms;
  auto last_reply = start;
  for (std::size_t i = replies_before; i < record.posts.size(); ++i) {
    const auto content = marzipan::testing::reply_of(record.posts[i]).content;
    const auto author = content.substr(2, content.find('>') - 2);
    const auto found = sent_at.find(author);
    if (found == sent_at.end()) continue;
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(record.post_times[i] - found->second).count());
    last_reply = std::max(last_reply, record.post_times[i]);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto percentile = [&](double p) {
    return latencies_ms.empty() ? 0.0 : latencies_ms[static_cast<std::size_t>(p * static_cast<double>(latencies_ms.size() - 1))];
  };

  std::printf("burst_commands %d commands over %d channels\n", commands, channels);
  std::printf("burst_replies %zu of %d\n", latencies_ms.size(), commands);
  std::printf("burst_wall %.2f s\n", std::chrono::duration<double>(last_reply - start).count());
  std::printf("burst_cpu %.2f s\n", cpu);
  std::printf("latency_p50 %.1f ms\n", percentile(0.50));
  std::printf("latency_p99 %.1f ms\n", percentile(0.99));
  std::printf("rss_idle %.1f MB\n", static_cast<double>(idle_kib) / 1024.0);
  std::printf("rss_after_burst %.1f MB\n", static_cast<double>(burst_kib) / 1024.0);

  marzipan::testing::wait_until_catching(bot, SIGINT);
  world.bot().send_signal(SIGINT);
  world.bot().wait(10s);
  return complete ? 0 : 1;
}
