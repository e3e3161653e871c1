// The shipped binary fed what a real shard receives after READY, a GUILD_CREATE per server, under
// each gateway compression: the bot's CPU for the flood (and per event), its resident and
// anonymous memory before, after and after a second of idling, how long after the flood's last
// event was written its answer to a command queued behind the flood came, and the flood's bytes on
// the wire. Prints one "name value unit" line per figure, named after the compression setting.
// usage: marzipan_flood [ORDINARY_SERVERS [LARGE_SERVERS [SETTING_NAME]]]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/discord_traffic.hpp"
#include "support/fake_world.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using marzipan::testing::Dispatch;
using marzipan::testing::FakeWorld;

struct Setting {
  const char* name;
  std::map<std::string, std::string> bot_settings;
  bool zlib_frames;      // without transport compression: each binary frame its own zlib stream
  const char* compress;  // the compress= the gateway upgrade must ask for; empty for none
};

const std::vector<Setting>& settings() {
  static const std::vector<Setting> all = {
      {"payload_v6", {}, true, ""},
      {"payload_v10",
       {{"MARZIPAN_DISCORD_API", "10"}, {"MARZIPAN_GATEWAY_COMPRESSION", "payload"}},
       true,
       ""},
      {"zlib_stream_v10",
       {{"MARZIPAN_DISCORD_API", "10"}, {"MARZIPAN_GATEWAY_COMPRESSION", "zlib-stream"}},
       false,
       "compress=zlib-stream"},
      {"zstd_stream_v10",
       {{"MARZIPAN_DISCORD_API", "10"}, {"MARZIPAN_GATEWAY_COMPRESSION", "zstd-stream"}},
       false,
       "compress=zstd-stream"},
  };
  return all;
}

// The process's CPU-time clock, all threads, the exited ones included, to the nanosecond: the
// clock ticks of /proc/PID/stat are 10 ms, a tenth of a flood. -1 when the clock cannot be read.
double exact_cpu_seconds(pid_t pid) {
  clockid_t clock;
  timespec now{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return -1;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double megabytes(long kib) { return static_cast<double>(kib) / 1024.0; }

struct Memory {
  long resident_kib = 0;
  long anonymous_kib = 0;
};

Memory memory_of(pid_t pid) {
  return {marzipan::testing::process_status_field(pid, "VmRSS"),
          marzipan::testing::process_status_field(pid, "RssAnon")};
}

// One fresh bot under `setting` fed `flood` and then one command; false when it failed.
bool run(const Setting& setting, const std::vector<Dispatch>& flood) {
  FakeWorld world;
  world.set_bot_settings(setting.bot_settings);
  world.discord.set_compressed(setting.zlib_frames);
  if (!world.start_and_wait_running()) {
    std::fprintf(stderr, "%s: the bot did not start\n%s\n", setting.name,
                 world.bot().transcript().c_str());
    return false;
  }
  // READY came and one round trip warmed the REST client, as in service.
  if (!world.ask("m.roll")) {
    std::fprintf(stderr, "%s: no answer after READY\n%s\n", setting.name,
                 world.bot().transcript().c_str());
    return false;
  }
  const auto upgrades = world.discord.record().upgrades;
  const std::string wanted = setting.compress;
  const std::string asked = upgrades.empty() ? std::string() : upgrades.front().target;
  if (upgrades.size() != 1 || (wanted.empty() ? asked.find("compress=") != std::string::npos
                                              : asked.find(wanted) == std::string::npos)) {
    std::fprintf(stderr, "%s: the gateway was not asked for \"%s\"\n", setting.name,
                 setting.compress);
    return false;
  }
  const pid_t bot = world.bot().pid();
  const Memory before = memory_of(bot);
  const double cpu_before = marzipan::testing::process_cpu_seconds(bot);
  const double exact_cpu_before = exact_cpu_seconds(bot);
  const std::uint64_t bytes_before = world.discord.gateway_bytes_written();
  const std::size_t posts_before = world.discord.record().posts.size();

  const std::string channel = "999";
  const std::vector<Dispatch> command = {
      {"MESSAGE_CREATE", marzipan::testing::message_data("990000000000000001",
                                                         marzipan::testing::user_id, "m.roll",
                                                         channel)}};
  const auto last_event = world.discord.queue_dispatches(flood);
  if (!last_event || !world.discord.queue_dispatches(command)) {
    std::fprintf(stderr, "%s: the gateway had no session\n", setting.name);
    return false;
  }
  const auto first_event = *last_event - static_cast<std::int64_t>(flood.size()) + 1;
  const bool answered = world.discord.wait_until(
      [&](const marzipan::testing::DiscordRecord& r) {
        return r.posts.size() > posts_before || world.bot().wait(0ms).has_value();
      },
      120s);
  const double cpu = marzipan::testing::process_cpu_seconds(bot) - cpu_before;
  const double exact_cpu = exact_cpu_seconds(bot) - exact_cpu_before;
  const Memory after = memory_of(bot);
  const std::uint64_t bytes = world.discord.gateway_bytes_written() - bytes_before;
  const auto record = world.discord.record();
  if (!answered || record.posts.size() <= posts_before ||
      marzipan::testing::reply_of(record.posts[posts_before]).channel != channel) {
    std::fprintf(stderr, "%s: the command after the flood was not answered\n%s\n", setting.name,
                 world.bot().transcript().c_str());
    return false;
  }
  const auto replied = record.post_times[posts_before];
  const auto first_written = world.discord.dispatch_written_at(first_event);
  const auto last_written = world.discord.dispatch_written_at(*last_event);
  if (!first_written || !last_written) {
    std::fprintf(stderr, "%s: the fake did not note when it wrote the flood\n", setting.name);
    return false;
  }
  std::this_thread::sleep_for(1s);  // idle: what the bot keeps once the flood is over
  const Memory idle = memory_of(bot);

  const auto name = setting.name;
  const auto events = static_cast<double>(flood.size());
  std::printf("flood_cpu_%s %.2f s\n", name, cpu);
  std::printf("flood_cpu_exact_%s %.3f s (the process's CPU-time clock)\n", name, exact_cpu);
  std::printf("flood_cpu_per_event_%s %.1f µs\n", name, exact_cpu / events * 1e6);
  std::printf("flood_reply_after_last_event_%s %.1f ms\n", name,
              std::chrono::duration<double, std::milli>(replied - *last_written).count());
  std::printf("flood_wall_%s %.2f s (first event written to the reply)\n", name,
              std::chrono::duration<double>(replied - *first_written).count());
  std::printf("flood_wire_%s %.1f MB\n", name, static_cast<double>(bytes) / 1e6);
  std::printf("flood_rss_before_%s %.1f MB\n", name, megabytes(before.resident_kib));
  std::printf("flood_rss_after_%s %.1f MB\n", name, megabytes(after.resident_kib));
  std::printf("flood_rss_idle_%s %.1f MB\n", name, megabytes(idle.resident_kib));
  std::printf("flood_anon_before_%s %.1f MB\n", name, megabytes(before.anonymous_kib));
  std::printf("flood_anon_after_%s %.1f MB\n", name, megabytes(after.anonymous_kib));
  std::printf("flood_anon_idle_%s %.1f MB\n", name, megabytes(idle.anonymous_kib));
  std::printf("flood_anon_growth_%s %+.1f MB (idle after the flood less before it)\n", name,
              megabytes(idle.anonymous_kib - before.anonymous_kib));
  std::fflush(stdout);

  marzipan::testing::wait_until_catching(bot, SIGINT);
  world.bot().send_signal(SIGINT);
  world.bot().wait(10s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t ordinary = argc > 1 ? std::stoll(argv[1]) : 2500;
  const std::int64_t large = argc > 2 ? std::stoll(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";

  // Made once, before any bot starts: the generators' time is no part of any figure.
  const auto flood = marzipan::testing::guild_flood(ordinary, large);
  std::size_t json_bytes = 0;
  for (const auto& dispatch : flood) json_bytes += dispatch.data.size();
  std::printf("flood_events %zu events (%lld ordinary servers, %lld large; %.1f MB of JSON)\n",
              flood.size(), static_cast<long long>(ordinary), static_cast<long long>(large),
              static_cast<double>(json_bytes) / 1e6);
  std::fflush(stdout);

  bool all_ran = true;
  for (const auto& setting : settings())
    if (only.empty() || only == setting.name) all_ran = run(setting, flood) && all_ran;
  return all_ran ? 0 : 1;
}
