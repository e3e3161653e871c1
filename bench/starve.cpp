// The shipped binary's two listeners under slow connections: for each kind of stalled request
// (one byte, a whole head, a head and part of the body), CONNECTIONS hostile connections at the
// interactions listener and as many at the metrics listener, each opened again as soon as the bot
// cuts it, for SECONDS; meanwhile signed PINGs, /healthz probes and gateway commands, one after
// another. Prints one "name value unit" line per figure: how many probes were answered within
// Discord's 3 s and how fast, the gateway's answers, the rate at which the bot cut hostile
// connections, its CPU and its resident memory.
// usage: marzipan_starve [CONNECTIONS [SECONDS]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_world.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"
#include "support/signing_key.hpp"
#include "support/slow_clients.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = marzipan::testing;

constexpr auto discord_window = 3s;  // Discord's wait for an interaction's answer

double megabytes(long kib) { return static_cast<double>(kib) / 1024.0; }

// The latencies of one kind of probe, in milliseconds; a probe without an answer counts as missed.
struct Probes {
  std::vector<double> answered_ms;
  int missed = 0;

  std::size_t sent() const { return answered_ms.size() + static_cast<std::size_t>(missed); }
  std::size_t within(std::chrono::milliseconds limit) const {
    return static_cast<std::size_t>(
        std::count_if(answered_ms.begin(), answered_ms.end(),
                      [&](double ms) { return ms <= static_cast<double>(limit.count()); }));
  }
  // Sorted by print().
  double percentile(double p) const {
    if (answered_ms.empty()) return 0;
    return answered_ms[static_cast<std::size_t>(p * static_cast<double>(answered_ms.size() - 1))];
  }
  void print(const std::string& name, const char* what) {
    std::sort(answered_ms.begin(), answered_ms.end());
    std::printf(
        "%s %zu of %zu %s answered within 3 s (p50 %.1f ms, p99 %.1f ms, slowest %.1f ms)\n",
        name.c_str(), within(discord_window), sent(), what, percentile(0.5), percentile(0.99),
        answered_ms.empty() ? 0.0 : answered_ms.back());
  }
};

// Runs `probe` one after another, 20 ms apart, until `over`; each returns whether it was answered.
std::thread probing(Probes& probes, const std::atomic<bool>& over, std::function<bool()> probe) {
  return std::thread([&probes, &over, probe = std::move(probe)] {
    while (!over) {
      const auto sent = Clock::now();
      if (probe()) {
        probes.answered_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      } else {
        ++probes.missed;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
}

struct Stall {
  const char* name;
  std::function<std::string(const std::string& ping)> interactions;  // cut from a signed PING
  std::string metrics;
};

std::string head_of(const std::string& request) {
  return request.substr(0, request.find("\r\n\r\n") + 4);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t connections = argc > 1 ? std::stoul(argv[1]) : 1024;
  const auto duration = std::chrono::seconds(argc > 2 ? std::stoi(argv[2]) : 10);

  const t::SigningKey signer;
  const std::uint16_t metrics_port = t::free_port();
  // Set before the fakes start their threads; the bot inherits it.
  t::ScopedEnv env;
  env.set("MARZIPAN_DISCORD_API", "10")
      .set("MARZIPAN_COMMANDS", "both")
      .set("MARZIPAN_INTERACTIONS_ADDR", "127.0.0.1:0")
      .set("MARZIPAN_METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port));
  t::FakeWorld world;
  world.write_file("auth.json", R"([{"discord":")" + std::string(t::world_token) +
                                    R"(","imgur":"","wolfram":"","discord_public_key":")" +
                                    signer.public_hex() + R"("}])");
  if (!world.start_and_wait_running()) {
    std::fprintf(stderr, "the bot did not start\n%s\n", world.bot().transcript().c_str());
    return 1;
  }
  const pid_t bot = world.bot().pid();
  const auto interactions_port =
      t::port_after(world.bot().standard_output(), "Interactions listening on http://127.0.0.1:");
  if (!interactions_port) {
    std::fprintf(stderr, "the bot did not say where its interactions listener is\n");
    return 1;
  }
  world.ask("m.roll");
  std::printf("starve_rss_idle %.1f MB\n", megabytes(t::process_status_field(bot, "VmRSS")));

  const std::string ping = R"({"type":1})";
  const std::vector<Stall> stalls = {
      {"one_byte", [](const std::string&) { return std::string("P"); }, "G"},
      {"head_only", head_of, "GET /healthz HTTP/1.1\r\nHost: bot\r\n"},
      {"body_stalled",
       [](const std::string& request) { return request.substr(0, head_of(request).size() + 4); },
       "GET /healthz HTTP/1.1\r\nHost: bot\r\nContent-Length: 100\r\n\r\n{"},
  };
  bool all_answered = true;
  for (const Stall& stall : stalls) {
    const std::string name = std::string("starve_") + stall.name;
    const double cpu_before = t::process_cpu_seconds(bot);
    Probes pings, probes, commands;
    long peak_kib = 0;
    std::size_t cut = 0;
    {
      const t::SlowClients at_interactions(
          *interactions_port, connections,
          stall.interactions(t::signed_request(signer, "/interactions", t::unix_time(), ping)));
      const t::SlowClients at_metrics(metrics_port, connections, stall.metrics);
      std::atomic<bool> over{false};
      std::vector<std::thread> threads;
      threads.push_back(probing(pings, over, [&] {
        t::RawConnection discord(*interactions_port);
        if (!discord.send(t::signed_request(signer, "/interactions", t::unix_time(), ping)))
          return false;
        const auto pong = discord.read_answer(10s);
        return pong && pong->status == 200 && pong->body == ping;
      }));
      threads.push_back(probing(probes, over, [&] {
        const auto health = t::http_get(metrics_port, "/healthz");
        return health && health->status == 200;
      }));
      threads.push_back(probing(commands, over, [&] { return world.ask("m.roll").has_value(); }));
      const auto end = Clock::now() + duration;
      while (Clock::now() < end) {
        peak_kib = std::max(peak_kib, t::process_status_field(bot, "VmRSS"));
        std::this_thread::sleep_for(50ms);
      }
      over = true;
      for (std::thread& thread : threads) thread.join();
      cut = at_interactions.cut() + at_metrics.cut();
    }
    const double cpu = t::process_cpu_seconds(bot) - cpu_before;
    pings.print(name + "_pings", "signed PINGs");
    probes.print(name + "_healthz", "/healthz probes");
    commands.print(name + "_commands", "gateway m.roll commands");
    std::printf("%s_cut %.0f hostile connections cut per second (%zu in all)\n", name.c_str(),
                static_cast<double>(cut) / static_cast<double>(duration.count()), cut);
    std::printf("%s_cpu %.2f s of the bot's CPU in %lld s\n", name.c_str(), cpu,
                static_cast<long long>(duration.count()));
    std::printf("%s_rss_peak %.1f MB\n", name.c_str(), megabytes(peak_kib));
    all_answered = all_answered && pings.missed == 0 && probes.missed == 0;
  }
  // Once the hostile connections are gone, what the bot keeps.
  std::this_thread::sleep_for(1s);
  std::printf("starve_rss_after %.1f MB\n", megabytes(t::process_status_field(bot, "VmRSS")));

  t::wait_until_catching(bot, SIGINT);
  world.bot().send_signal(SIGINT);
  world.bot().wait(10s);
  return all_answered ? 0 : 1;
}
