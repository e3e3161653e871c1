// The shipped binary's health check and metrics, with MARZIPAN_METRICS_ADDR set, as an operator's
// probe and Prometheus see them while the bot talks to the fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/fake_world.hpp"
#include "support/http_client.hpp"
#include "support/listener.hpp"
#include "support/paths.hpp"
#include "support/prometheus_text.hpp"
#include "support/scoped_env.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Optional;

const std::string listening_line = "Health check and metrics listening on http://127.0.0.1:";

// Polls `condition` every 20 ms until it holds or `deadline` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto give_up = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::set<std::string> socket_inodes(const std::string& process) {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + process + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:["))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Sockets of process `pid` that listen for TCP connections, as /proc shows them.
std::size_t listening_sockets(pid_t pid) {
  const std::set<std::string> inodes = socket_inodes(std::to_string(pid));
  std::size_t listening = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.contains(inode)) ++listening;
    }
  }
  return listening;
}

// A world whose bot runs with the listener on a free port of 127.0.0.1.
class WithMetrics : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "bot " << world.bot().transcript();
  }

  // Starts the bot and learns the listener's port; with `wait_running`, also waits for READY.
  void start(bool wait_running = true) {
    world.start_bot();
    ASSERT_TRUE(world.bot().wait_for_output(listening_line, 20s)) << world.bot().transcript();
    port = port_after(world.bot().standard_output(), listening_line).value_or(0);
    ASSERT_NE(port, 0);
    if (wait_running) {
      ASSERT_TRUE(world.bot().wait_for_output("Bot is now running. Press Ctrl+C to exit.\n", 20s));
    }
  }

  std::optional<HttpAnswer> health() const { return http_get(port, "/healthz"); }
  bool health_becomes(int status, std::chrono::milliseconds deadline = 20s) const {
    return eventually([&] { return health() && health()->status == status; }, deadline);
  }
  std::string scrape() const {
    const auto answer = http_get(port, "/metrics");
    return answer && answer->status == 200 ? answer->body : std::string{};
  }
  double sample(const std::string& series) const {
    return sample_value(scrape(), series).value_or(-1);
  }
  // Waits until `series` has grown by at least `by` from `before`.
  bool grows(const std::string& series, double before, double by = 1) const {
    return eventually([&] { return sample(series) >= before + by; }, 20s);
  }

  // Set before the fakes start their threads; every child of the test inherits it.
  struct Setting {
    ScopedEnv env;
    Setting() { env.set("MARZIPAN_METRICS_ADDR", "127.0.0.1:0"); }
  } setting;
  FakeWorld world;
  std::uint16_t port = 0;
};

TEST_F(WithMetrics, HealthIs503UntilReadyAndWhileTheConnectionIsDownThen200) {
  world.discord.set_withhold_ready(true);
  start(/*wait_running=*/false);
  ASSERT_TRUE(world.discord.wait_until(
      [](const DiscordRecord& r) { return r.identifies.size() == 1; }, 20s));
  const auto before_ready = health();
  ASSERT_TRUE(before_ready);
  EXPECT_EQ(before_ready->status, 503);
  EXPECT_EQ(before_ready->body, "connecting");

  // Told its session is invalid, the bot identifies again, and this time READY comes.
  world.discord.set_withhold_ready(false);
  ASSERT_TRUE(world.discord.send_op(9, "false"));
  ASSERT_TRUE(world.bot().wait_for_output("Bot is now running. Press Ctrl+C to exit.\n", 20s));
  ASSERT_TRUE(health_becomes(200));
  EXPECT_THAT(health(), Optional(::testing::Field(&HttpAnswer::body, "ok")));

  // Dropped, and the resume goes unanswered: not ready until RESUMED comes.
  world.discord.set_withhold_ready(true);
  ASSERT_TRUE(world.discord.drop_connection());
  ASSERT_TRUE(
      world.discord.wait_until([](const DiscordRecord& r) { return r.resumes.size() == 1; }, 20s));
  ASSERT_TRUE(health_becomes(503));
  EXPECT_EQ(health()->body, "resuming");

  world.discord.set_withhold_ready(false);
  ASSERT_TRUE(world.discord.drop_connection());
  ASSERT_TRUE(
      world.discord.wait_until([](const DiscordRecord& r) { return r.resumes.size() == 2; }, 20s));
  EXPECT_TRUE(health_becomes(200));
  EXPECT_EQ(world.discord.record().identifies.size(), 2u);
}

TEST_F(WithMetrics, CommandCountsMoveAndPrometheusAcceptsTheTextWhileHostileClientsWait) {
  start();
  const auto count = [&](const char* kind) {
    return sample(std::string("marzipan_commands_total{kind=\"") + kind + "\"}");
  };
  const double coins = count("coin"), rolls = count("roll"), sources = count("source"),
               images = count("image");
  ASSERT_GE(coins, 0) << scrape();

  // A silent client and one that sends an endless header hold connections meanwhile.
  RawConnection silent(port);
  ASSERT_TRUE(silent.send("GET /metrics HTTP/1.1\r\n"));
  RawConnection flooding(port);
  flooding.send("GET /metrics HTTP/1.1\r\nX-Flood: " + std::string(256 * 1024, 'f'));

  for (const std::string command :
       {"m.roll", "m.coin", "//coin a b", "m.source", "m.aww", "m.nosuchplace"})
    ASSERT_TRUE(world.ask(command)) << command;
  EXPECT_EQ(count("roll"), rolls + 1);
  EXPECT_EQ(count("coin"), coins + 2);
  EXPECT_EQ(count("source"), sources + 1);
  EXPECT_EQ(count("image"), images + 2);

  EXPECT_TRUE(flooding.wait_closed(10s));
  const std::string text = scrape();
  const auto parsed = parse_with_prometheus_client(text);
  ASSERT_TRUE(parsed) << parsed.error() << "\n" << text;
  EXPECT_THAT(parsed.value(), HasSubstr("marzipan_reply_latency_seconds histogram\n"));
  EXPECT_GT(sample_value(text, "process_resident_memory_bytes").value_or(0), 1e6);
}

// Counted by the gateway, the REST client and the image sources.
TEST_F(WithMetrics, GatewayRestAndImageCountersMove) {
  start();
  ASSERT_TRUE(world.ask("m.roll"));
  EXPECT_GE(sample(R"(marzipan_gateway_events_total{type="READY"})"), 1);
  EXPECT_GE(sample(R"(marzipan_gateway_events_total{type="MESSAGE_CREATE"})"), 1);
  EXPECT_EQ(sample("marzipan_gateway_identifies_total"), 1);
  EXPECT_EQ(sample("marzipan_gateway_ready"), 1);
  EXPECT_TRUE(grows("marzipan_replies_sent_total", 0));
  EXPECT_TRUE(grows("marzipan_reply_latency_seconds_count", 0));
  EXPECT_TRUE(
      eventually([&] { return sample("marzipan_gateway_heartbeat_round_trip_seconds") > 0; }, 20s));

  // Each 429 is counted by its scope; the reply still goes out after the wait. The fake records
  // the refused POSTs too, so the counters are awaited.
  const std::string route = R"(marzipan_rest_rate_limited_total{scope="route"})";
  const std::string global = R"(marzipan_rest_rate_limited_total{scope="global"})";
  const double route_before = sample(route), global_before = sample(global);
  const double sent_before = sample("marzipan_replies_sent_total");
  world.discord.push_post_reply(
      {429, {}, R"({"message":"You are being rate limited.","retry_after":50,"global":false})"});
  world.discord.push_post_reply(
      {429,
       {{"X-RateLimit-Global", "true"}},
       R"({"message":"You are being rate limited.","retry_after":50,"global":true})"});
  ASSERT_TRUE(world.say("m.source"));
  EXPECT_TRUE(grows("marzipan_replies_sent_total", sent_before));
  EXPECT_EQ(sample(route), route_before + 1);
  EXPECT_EQ(sample(global), global_before + 1);

  const std::string fetched =
      R"(marzipan_image_lookups_total{outcome="fetched",source="subreddit"})";
  const std::string cached =
      R"(marzipan_image_lookups_total{outcome="cache_hit",source="subreddit"})";
  const double fetched_before = sample(fetched), cached_before = sample(cached);
  ASSERT_TRUE(world.ask("m.aww"));
  ASSERT_TRUE(world.ask("m.aww"));
  EXPECT_TRUE(grows(cached, cached_before));
  EXPECT_EQ(sample(fetched), fetched_before + 1);
  EXPECT_EQ(sample(cached), cached_before + 1);

  const double reconnects = sample("marzipan_gateway_reconnects_total");
  const double resumes = sample("marzipan_gateway_resumes_total");
  ASSERT_TRUE(world.discord.drop_connection());
  ASSERT_TRUE(world.discord.wait_until(
      [](const DiscordRecord& r) { return r.resumes.size() == 1 && r.connections_live == 1; },
      20s));
  EXPECT_TRUE(grows("marzipan_gateway_resumes_total", resumes));
  EXPECT_TRUE(grows("marzipan_gateway_reconnects_total", reconnects));
  // RESUMED reaches the bot after the fake recorded the resume.
  EXPECT_TRUE(grows(R"(marzipan_gateway_events_total{type="RESUMED"})", 0));
}

TEST(Metrics, WithoutTheSettingNothingListens) {
  FakeWorld world;
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  EXPECT_EQ(world.bot().standard_output().find("Health check"), std::string::npos);
  EXPECT_EQ(listening_sockets(world.bot().pid()), 0u);
}

TEST(Metrics, AnAddressInUseStopsTheStartWithStatus2) {
  Listener taken([](boost::asio::io_context&, boost::asio::ip::tcp::socket&) {});
  TemporaryDirectory directory;
  const std::string address = "127.0.0.1:" + std::to_string(taken.port());
  ChildProcess bot(marzipan_binary(), directory.path(), {{"MARZIPAN_METRICS_ADDR", address}});
  const auto status = bot.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);
  EXPECT_EQ(bot.standard_output(), "");
  EXPECT_EQ(bot.standard_error(),
            "MARZIPAN_METRICS_ADDR: cannot listen on " + address + ": Address already in use\n");
}

}  // namespace
}  // namespace marzipan::testing
