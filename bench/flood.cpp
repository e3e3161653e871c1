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
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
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

// How often the bot's threads went to sleep waiting (for the network, mostly), summed over them.
long voluntary_switches(pid_t pid) {
  long sum = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) sum += std::stol(line.substr(24));
  }
  return sum;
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

struct Answered {
  std::int64_t sequence = 0;   // of the command
  Clock::time_point written;   // the command's dispatch, to the bot
  Clock::time_point answered;  // its answer, at the fake
};

// An m.roll from the world's user in `channel`.
Dispatch roll_command(const std::string& channel) {
  return {"MESSAGE_CREATE", marzipan::testing::message_data(
                                "99" + channel, marzipan::testing::user_id, "m.roll", channel)};
}

// `traffic` queued at once, so the gateway writes it in one run, and the answer to its last
// dispatch, a command in `channel`; nullopt when none came in time or the bot ended.
std::optional<Answered> answer(FakeWorld& world, std::span<const Dispatch> traffic,
                               const std::string& channel) {
  const std::size_t posts_before = world.discord.record().posts.size();
  const auto sequence = world.discord.queue_dispatches(traffic);
  if (!sequence) return std::nullopt;
  std::optional<Clock::time_point> answered;
  world.discord.wait_until(
      [&](const marzipan::testing::DiscordRecord& r) {
        for (std::size_t i = posts_before; i < r.posts.size() && !answered; ++i)
          if (marzipan::testing::reply_of(r.posts[i]).channel == channel)
            answered = r.post_times[i];
        return answered.has_value() || world.bot().wait(0ms).has_value();
      },
      120s);
  const auto written = world.discord.dispatch_written_at(*sequence);
  if (!answered || !written) return std::nullopt;
  return Answered{*sequence, *written, *answered};
}

// The channel of the command that follows the flood.
const std::string flood_command_channel = "999";

// One fresh bot under `setting` fed `traffic`, a flood with a command in flood_command_channel
// last; false when it failed.
bool run(const Setting& setting, std::span<const Dispatch> traffic) {
  FakeWorld world;
  world.set_bot_settings(setting.bot_settings);
  world.discord.set_compressed(setting.zlib_frames);
  if (!world.start_and_wait_running()) {
    std::fprintf(stderr, "%s: the bot did not start\n%s\n", setting.name,
                 world.bot().transcript().c_str());
    return false;
  }
  // READY came and one round trip warmed the REST client, as in service; a second one is the
  // command's own round trip without a flood before it.
  const Dispatch warm_up_command = roll_command("998");
  const Dispatch unflooded_command = roll_command("997");
  const auto warm_up = answer(world, std::span(&warm_up_command, 1), "998");
  const auto unflooded = answer(world, std::span(&unflooded_command, 1), "997");
  if (!warm_up || !unflooded) {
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
  const long switches_before = voluntary_switches(bot);
  const std::uint64_t bytes_before = world.discord.gateway_bytes_written();

  const auto after_flood = answer(world, traffic, flood_command_channel);
  const double cpu = marzipan::testing::process_cpu_seconds(bot) - cpu_before;
  const double exact_cpu = exact_cpu_seconds(bot) - exact_cpu_before;
  const long switches = voluntary_switches(bot) - switches_before;
  const Memory after = memory_of(bot);
  const std::uint64_t bytes = world.discord.gateway_bytes_written() - bytes_before;
  if (!after_flood) {
    std::fprintf(stderr, "%s: the command after the flood was not answered\n%s\n", setting.name,
                 world.bot().transcript().c_str());
    return false;
  }
  const auto flood_size = static_cast<std::int64_t>(traffic.size()) - 1;
  const auto first_event = after_flood->sequence - flood_size;
  const auto last_event = after_flood->sequence - 1;
  const auto replied = after_flood->answered;
  const auto first_written = world.discord.dispatch_written_at(first_event);
  const auto last_written = world.discord.dispatch_written_at(last_event);
  if (!first_written || !last_written) {
    std::fprintf(stderr, "%s: the fake did not note when it wrote the flood\n", setting.name);
    return false;
  }
  std::this_thread::sleep_for(1s);  // idle: what the bot keeps once the flood is over
  const Memory idle = memory_of(bot);

  const auto name = setting.name;
  const auto events = static_cast<double>(flood_size);
  std::printf("flood_cpu_%s %.2f s\n", name, cpu);
  std::printf("flood_cpu_exact_%s %.3f s (the process's CPU-time clock)\n", name, exact_cpu);
  std::printf("flood_cpu_per_event_%s %.1f µs\n", name, exact_cpu / events * 1e6);
  std::printf("flood_waits_%s %ld waits (the bot's threads' voluntary context switches)\n", name,
              switches);
  std::printf("flood_reply_after_last_event_%s %.1f ms\n", name,
              std::chrono::duration<double, std::milli>(replied - *last_written).count());
  std::printf(
      "flood_reply_without_flood_%s %.1f ms (the same command before the flood)\n", name,
      std::chrono::duration<double, std::milli>(unflooded->answered - unflooded->written).count());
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
  auto traffic = marzipan::testing::guild_flood(ordinary, large);
  std::size_t json_bytes = 0;
  for (const auto& dispatch : traffic) json_bytes += dispatch.data.size();
  std::printf("flood_events %zu events (%lld ordinary servers, %lld large; %.1f MB of JSON)\n",
              traffic.size(), static_cast<long long>(ordinary), static_cast<long long>(large),
              static_cast<double>(json_bytes) / 1e6);
  std::fflush(stdout);

  traffic.push_back(roll_command(flood_command_channel));  // behind the flood, in the same run
  bool all_ran = true;
  for (const auto& setting : settings())
    if (only.empty() || only == setting.name) all_ran = run(setting, traffic) && all_ran;
  return all_ran ? 0 : 1;
}
