// The shipped binary answering a burst of "m.roll" commands through the fakes: wall time, CPU
// seconds of the bot process, system calls per reply, reply latency, resident memory and thread
// counts, and where the idle resident memory lies. Prints one "name value unit" line per figure.
// With "metrics" as third argument the bot also runs its health and metrics listener, which is
// scraped every 100 ms during the burst, so the two runs give the listener's overhead.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_world.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using marzipan::testing::FakeWorld;

long resident_kib(pid_t pid) { return marzipan::testing::process_status_field(pid, "VmRSS"); }
long threads_of(pid_t pid) { return marzipan::testing::process_status_field(pid, "Threads"); }

// Resident kilobytes per mapped object and access (file name and permissions, or [heap], [stack],
// anonymous), largest first.
std::vector<std::pair<long, std::string>> resident_by_mapping(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> kib;
  std::string current;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {  // a mapping's header
      std::string perms, offset, device, inode, name;
      fields >> perms >> offset >> device >> inode;
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
      current = name.empty() ? "[anonymous]" : name.substr(name.rfind('/') + 1);
      if (!name.empty() && name.front() != '[') current += " (" + perms + ")";
    } else if (first == "Rss:") {
      long value = 0;
      fields >> value;
      kib[current] += value;
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [name, value] : kib)
    if (value > 0) sorted.emplace_back(value, name);
  std::sort(sorted.rbegin(), sorted.rend());
  return sorted;
}

// Counts the system calls of a process while it lives, with perf's raw_syscalls tracepoint;
// -1 where perf or the tracepoint is unavailable.
class SyscallCounter {
 public:
  explicit SyscallCounter(pid_t pid) {
    std::snprintf(output_, sizeof output_, "/tmp/marzipan-burst-perf-%d.txt", ::getpid());
    const std::string target = std::to_string(pid);
    const char* argv[] = {
        "perf",  "stat", "-x",           ",",    "-e", "raw_syscalls:sys_enter", "-o",
        output_, "-p",   target.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&perf_, "perf", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      perf_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (perf_ > 0) std::this_thread::sleep_for(500ms);  // perf attaches before the burst
  }
  long stop() {
    if (perf_ <= 0) return -1;
    ::kill(perf_, SIGINT);
    int status = 0;
    ::waitpid(perf_, &status, 0);
    std::ifstream result(output_);
    long count = -1;
    for (std::string line; std::getline(result, line);)
      if (line.find("raw_syscalls:sys_enter") != std::string::npos) {
        try {
          count = std::stol(line.substr(0, line.find(',')));
        } catch (...) {
        }
      }
    std::remove(output_);
    return count;
  }

 private:
  char output_[64];
  pid_t perf_ = -1;
};

double cpu_seconds(pid_t pid) { return marzipan::testing::process_cpu_seconds(pid); }

}  // namespace

int main(int argc, char** argv) {
  const int commands = argc > 1 ? std::stoi(argv[1]) : 10000;
  const int channels = argc > 2 ? std::stoi(argv[2]) : 100;
  const bool with_metrics = argc > 3 && std::string(argv[3]) == "metrics";
  // The same burst as application commands (/roll), answered through interaction callbacks.
  const bool slash = argc > 3 && std::string(argv[3]) == "slash";

  // Set before the fakes start their threads; the bot inherits it.
  marzipan::testing::ScopedEnv env;
  if (with_metrics) env.set("MARZIPAN_METRICS_ADDR", "127.0.0.1:0");
  if (slash) env.set("MARZIPAN_DISCORD_API", "10").set("MARZIPAN_COMMANDS", "slash");
  FakeWorld world;
  if (!world.start_and_wait_running()) {
    std::fprintf(stderr, "the bot did not start\n%s\n", world.bot().standard_error().c_str());
    return 1;
  }
  const pid_t bot = world.bot().pid();
  const auto metrics_port =
      marzipan::testing::port_after(world.bot().standard_output(), "listening on http://");
  if (with_metrics && !metrics_port) {
    std::fprintf(stderr, "the bot did not say where its listener is\n");
    return 1;
  }
  // Idle after READY: one round trip first, so the REST client is warmed like in service.
  world.ask("m.roll");
  const long idle_kib = resident_kib(bot);
  const long idle_anonymous_kib = marzipan::testing::process_status_field(bot, "RssAnon");
  const long idle_file_kib = marzipan::testing::process_status_field(bot, "RssFile");
  const long idle_threads = threads_of(bot);
  const auto idle_mappings = resident_by_mapping(bot);
  SyscallCounter syscalls(bot);
  const double cpu_before = cpu_seconds(bot);
  const std::size_t replies_before = world.replies().size();

  // The most threads seen while the burst runs, sampled until the last reply (bounded in time).
  std::atomic<bool> burst_over{false};
  std::atomic<long> most_threads{idle_threads};
  std::thread sampler([&] {
    const auto give_up = Clock::now() + 320s;
    while (!burst_over && Clock::now() < give_up) {
      most_threads = std::max(most_threads.load(), threads_of(bot));
      std::this_thread::sleep_for(2ms);
    }
  });

  // A scrape of the metrics every 100 ms while the burst runs, as a busy Prometheus would.
  std::atomic<int> scrapes{0}, failed_scrapes{0};
  std::thread scraper([&] {
    const auto give_up = Clock::now() + 320s;
    while (with_metrics && !burst_over && Clock::now() < give_up) {
      const auto answer = marzipan::testing::http_get(*metrics_port, "/metrics");
      ++(answer && answer->status == 200 ? scrapes : failed_scrapes);
      std::this_thread::sleep_for(100ms);
    }
  });

  if (slash) {
    // A /roll per command; each interaction has an ID and token of its own, and the fake takes
    // one callback per interaction, so a repeat would show as a refused callback.
    auto& application = world.discord.application();
    // The fake refuses a callback later than Discord's 3 s, so a late answer shows as missing.
    const std::size_t answered_before = application.answer_count();
    const auto start = Clock::now();
    for (int i = 0; i < commands; ++i) {
      if (!world.discord.inject_interaction("roll", "[]", 2, i % 2 == 0)) {
        std::fprintf(stderr, "the gateway had no session at interaction %d\n", i);
        return 1;
      }
    }
    const bool all = world.discord.wait_until(
        [&](const marzipan::testing::DiscordRecord&) {
          return application.answer_count() >= answered_before + commands;
        },
        300s);
    const double cpu = cpu_seconds(bot) - cpu_before;
    const auto wall = Clock::now() - start;
    burst_over = true;
    sampler.join();
    scraper.join();
    syscalls.stop();
    const auto app = application.record();
    std::printf("slash_burst_interactions %d /roll interactions\n", commands);
    std::printf("slash_burst_answers %zu of %d (%zu callbacks in all)\n",
                app.answers.size() - answered_before, commands, app.callbacks.size());
    std::printf("slash_burst_wall %.2f s\n", std::chrono::duration<double>(wall).count());
    std::printf("slash_burst_connections %zu TCP connections to Discord in all\n",
                world.discord.connection_count());
    std::printf("slash_burst_cpu %.2f s\n", cpu);
    std::printf("slash_cpu_per_command %.1f us\n", cpu * 1e6 / commands);
    std::printf("slash_rss_after_burst %.1f MB\n", static_cast<double>(resident_kib(bot)) / 1024.0);
    marzipan::testing::wait_until_catching(bot, SIGINT);
    world.bot().send_signal(SIGINT);
    world.bot().wait(10s);
    return all ? 0 : 1;
  }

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
  const double cpu = cpu_seconds(bot) - cpu_before;
  burst_over = true;
  sampler.join();
  scraper.join();
  const long syscall_count = syscalls.stop();
  const auto record = world.discord.record();
  const long burst_kib = resident_kib(bot);

  std::vector<double> latencies_ms;
  std::map<std::string, int> replies_per_author;
  int duplicates = 0;
  auto last_reply = start;
  for (std::size_t i = replies_before; i < record.posts.size(); ++i) {
    const auto content = marzipan::testing::reply_of(record.posts[i]).content;
    const auto author = content.substr(2, content.find('>') - 2);
    const auto found = sent_at.find(author);
    if (found == sent_at.end()) continue;
    if (++replies_per_author[author] > 1) ++duplicates;
    latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(record.post_times[i] - found->second).count());
    last_reply = std::max(last_reply, record.post_times[i]);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto percentile = [&](double p) {
    return latencies_ms.empty() ? 0.0
                                : latencies_ms[static_cast<std::size_t>(
                                      p * static_cast<double>(latencies_ms.size() - 1))];
  };

  std::printf("burst_commands %d commands over %d channels\n", commands, channels);
  std::printf("burst_replies %zu of %d (%zu commands answered, %d duplicates)\n",
              latencies_ms.size(), commands, replies_per_author.size(), duplicates);
  std::printf("burst_wall %.2f s\n", std::chrono::duration<double>(last_reply - start).count());
  std::printf("burst_cpu %.2f s\n", cpu);
  if (with_metrics)
    std::printf("metrics_scrapes %d scrapes during the burst (%d failed)\n", scrapes.load(),
                failed_scrapes.load());
  std::printf("latency_p50 %.1f ms\n", percentile(0.50));
  std::printf("latency_p99 %.1f ms\n", percentile(0.99));
  std::printf("rss_idle %.1f MB\n", static_cast<double>(idle_kib) / 1024.0);
  std::printf("rss_idle_private %.1f MB (anonymous: heap, stacks)\n",
              static_cast<double>(idle_anonymous_kib) / 1024.0);
  std::printf("rss_idle_file %.1f MB (mapped code and read-only data)\n",
              static_cast<double>(idle_file_kib) / 1024.0);
  std::printf("rss_after_burst %.1f MB\n", static_cast<double>(burst_kib) / 1024.0);
  if (syscall_count >= 0 && !latencies_ms.empty())
    std::printf("syscalls_per_reply %.1f calls (%ld in all)\n",
                static_cast<double>(syscall_count) / static_cast<double>(latencies_ms.size()),
                syscall_count);
  std::printf("threads_idle %ld threads\n", idle_threads);
  std::printf("threads_burst_peak %ld threads\n", most_threads.load());
  for (std::size_t i = 0; i < idle_mappings.size() && i < 10; ++i)
    std::printf("rss_idle_in %.2f MB %s\n", static_cast<double>(idle_mappings[i].first) / 1024.0,
                idle_mappings[i].second.c_str());

  marzipan::testing::wait_until_catching(bot, SIGINT);
  world.bot().send_signal(SIGINT);
  world.bot().wait(10s);
  return complete ? 0 : 1;
}
