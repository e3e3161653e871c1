// The shipped binary's interactions endpoint, sharing one address with the health check and
// metrics, as Discord and an operator's probes reach it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/fake_world.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"
#include "support/signing_key.hpp"
#include "support/slow_clients.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;

// The settings of a bot of slash commands with an interactions endpoint, set before the fakes
// start their threads (the bot inherits them).
struct EndpointSettings {
  explicit EndpointSettings(std::map<std::string, std::string> more) {
    env.set("MARZIPAN_DISCORD_API", "10")
        .set("MARZIPAN_COMMANDS", "slash")
        .set("MARZIPAN_INTERACTIONS_ADDR", "127.0.0.1:0");
    for (const auto& [name, value] : more) env.set(name, value);
  }
  ScopedEnv env;
};

// auth.json with the application's public key of `signer`.
void write_auth(const FakeWorld& world, const SigningKey& signer) {
  world.write_file("auth.json", R"([{"discord":")" + std::string(world_token) +
                                    R"(","imgur":"","wolfram":"","discord_public_key":")" +
                                    signer.public_hex() + R"("}])");
}

TEST(Interactions, TheBinaryAnswersSignedRequestsBesideItsHealthCheck) {
  const EndpointSettings settings(
      {{"MARZIPAN_METRICS_ADDR", "127.0.0.1:0"}, {"MARZIPAN_INTERACTIONS_PATH", "/discord"}});
  FakeWorld world;
  const SigningKey signer;
  write_auth(world, signer);
  world.start_bot();
  const std::string listening = "Interactions listening on http://127.0.0.1:";
  ASSERT_TRUE(world.bot().wait_for_output(listening, 20s)) << world.bot().transcript();
  const std::string output = world.bot().standard_output();
  const auto port = port_after(output, listening);
  ASSERT_TRUE(port) << output;
  EXPECT_THAT(output, ::testing::HasSubstr(std::to_string(*port) + "/discord\n"));
  EXPECT_EQ(port_after(output, "Health check and metrics listening on"), port) << output;

  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::string ping = R"({"type":1})";
  for (const auto& c : std::vector<Case>{
           {signed_request(signer, "/discord", unix_time(), ping), 200, ping},
           // An interaction without an ID, a token or data is not answered.
           {signed_request(signer, "/discord", unix_time(), R"({"type":2})"), 400,
            R"({"error":"interaction not answered"})"},
           {signed_request(SigningKey(), "/discord", unix_time(), ping), 401, ""},
       }) {
    RawConnection discord(*port);
    ASSERT_TRUE(discord.send(c.request));
    const auto answer = discord.read_answer(10s);
    ASSERT_TRUE(answer) << c.body;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->closes, c.status != 200);  // a refusal keeps no connection
  }

  ASSERT_TRUE(world.bot().wait_for_output("Bot is now running. Press Ctrl+C to exit.\n", 20s));
  const auto metrics = http_get(*port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_THAT(metrics->body, ::testing::HasSubstr("marzipan_interactions_total{outcome=\"ok\"} 2"));
  EXPECT_THAT(metrics->body,
              ::testing::HasSubstr("marzipan_interactions_total{outcome=\"bad_signature\"} 1"));
  EXPECT_EQ(world.bot().standard_output().find("\"type\""), std::string::npos)
      << "a request body was printed";
  if (HasFailure()) std::cerr << world.bot().transcript();
}

// Without a gateway session the process serves interactions only: it never connects to the
// gateway, registers its commands over REST, and answers commands as the gateway path does.
TEST(Interactions, WithoutAGatewayTheBinaryRegistersAndAnswersSignedCommands) {
  const EndpointSettings settings(std::map<std::string, std::string>{{"MARZIPAN_GATEWAY", "off"}});
  FakeWorld world;
  const SigningKey signer;
  write_auth(world, signer);
  world.start_bot();
  ASSERT_TRUE(world.bot().wait_for_output("Bot is now running. Press Ctrl+C to exit.\n", 20s))
      << world.bot().transcript();
  const auto port =
      port_after(world.bot().standard_output(), "Interactions listening on http://127.0.0.1:");
  ASSERT_TRUE(port) << world.bot().standard_output();
  auto& app = world.discord.application();
  ASSERT_TRUE(
      world.discord.wait_until([&](const DiscordRecord&) { return app.put_count() == 1; }, 20s))
      << world.bot().transcript();
  EXPECT_EQ(app.record().application_gets, 1u);
  const auto healthz = http_get(*port, "/healthz");
  ASSERT_TRUE(healthz);
  EXPECT_EQ(healthz->status, 200);

  RawConnection discord(*port);
  const auto post = [&](const std::string& body) {
    EXPECT_TRUE(discord.send(signed_request(signer, "/interactions", unix_time(), body)));
    return discord.read_answer(10s);
  };
  const auto roll = post(app.interaction("roll", "[]"));
  ASSERT_TRUE(roll);
  EXPECT_EQ(roll->status, 200);
  EXPECT_THAT(
      roll->body,
      ::testing::MatchesRegex(
          R"(\{"type":4,"data":\{"content":"<@200> rolls a number between 1 and 100\. They roll \*\*[0-9]+\*\*\.","allowed_mentions":\{"parse":\[\]\}\}\})"));
  const auto completed = post(app.interaction(
      "picture", R"([{"name":"word","type":3,"value":"awwn","focused":true}])", 4, false));
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->body,
            R"({"type":8,"data":{"choices":[{"name":"awwnime","value":"awwnime"}]}})");

  // A picture slower than the answer may wait is deferred in the response, then edited over REST.
  FakeReply slow;
  slow.body =
      R"({"kind":"Listing","data":{"dist":1,"children":[{"kind":"t3","data":{"url":"https://i.redd.it/slow.png","post_hint":"image","over_18":false}}]}})";
  slow.stall_body = 2500ms;
  world.reddit.serve_listing("slowcats", slow);
  const auto deferred =
      post(app.interaction("picture", R"([{"name":"word","type":3,"value":"slowcats"}])"));
  ASSERT_TRUE(deferred);
  EXPECT_EQ(deferred->body, R"({"type":5})");
  ASSERT_TRUE(
      world.discord.wait_until([&](const DiscordRecord&) { return app.edit_count() > 0; }, 20s))
      << world.bot().transcript();
  EXPECT_THAT(app.record().edits.front().body, ::testing::HasSubstr("https://i.redd.it/slow.png"));

  // An age-restricted picture goes only where the posted interaction's channel admits it; a
  // thread's parent is looked up over REST.
  world.reddit.serve_listing(
      "adult",
      FakeReply{
          200,
          R"({"kind":"Listing","data":{"dist":1,"children":[{"kind":"t3","data":{"url":"https://i.redd.it/adult.png","post_hint":"image","over_18":true}}]}})"});
  world.discord.set_channel("701", {.nsfw = true});
  const std::string adult = R"([{"name":"word","type":3,"value":"adult"}])";
  for (const auto& [id, channel, answer] :
       {std::tuple{"700", R"({"id":"700","type":0,"nsfw":false})", "I couldn't find that, sauce?"},
        std::tuple{"701", R"({"id":"701","type":0,"nsfw":true})", "https://i.redd.it/adult.png"},
        std::tuple{"702", R"({"id":"702","type":11,"parent_id":"701"})",
                   "https://i.redd.it/adult.png"},
        std::tuple{"703", R"({"id":"703","type":11,"parent_id":"700"})",
                   "I couldn't find that, sauce?"}}) {
    const auto picture = post(app.interaction("picture", adult, 2, true, id, channel));
    ASSERT_TRUE(picture) << id;
    EXPECT_THAT(picture->body, ::testing::HasSubstr(std::string(R"("content":")") + answer + '"'))
        << id;
  }
  EXPECT_EQ(world.discord.record().channel_lookups, (std::vector<std::string>{"701", "700"}));

  const auto record = world.discord.record();
  EXPECT_TRUE(record.upgrades.empty());
  EXPECT_EQ(record.gateway_fetches + record.gateway_bot_fetches, 0u);
  if (HasFailure()) std::cerr << world.bot().transcript();
}

// Two processes with the same settings and key, as behind a load balancer: one client's requests
// go to each in turn and every one is answered; neither needs anything of the other.
TEST(Interactions, TwoProcessesWithTheSameSettingsServeOneClientInTurn) {
  const EndpointSettings settings(std::map<std::string, std::string>{{"MARZIPAN_GATEWAY", "off"}});
  const SigningKey signer;
  FakeWorld first;
  FakeWorld second;
  std::vector<std::uint16_t> ports;
  for (FakeWorld* world : {&first, &second}) {
    write_auth(*world, signer);
    world->start_bot();
    ASSERT_TRUE(world->bot().wait_for_output("Bot is now running. Press Ctrl+C to exit.\n", 20s))
        << world->bot().transcript();
    const auto port =
        port_after(world->bot().standard_output(), "Interactions listening on http://127.0.0.1:");
    ASSERT_TRUE(port);
    ports.push_back(*port);
  }
  for (int i = 0; i < 6; ++i) {
    FakeWorld& world = i % 2 ? second : first;
    RawConnection discord(ports[static_cast<std::size_t>(i % 2)]);
    ASSERT_TRUE(
        discord.send(signed_request(signer, "/interactions", unix_time(),
                                    world.discord.application().interaction("roll", "[]"))));
    const auto answer = discord.read_answer(10s);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200) << i;
    EXPECT_THAT(answer->body, ::testing::HasSubstr("rolls a number between 1 and 100")) << i;
  }
}

// A graceful stop while a posted interaction waits for its picture: the request already read
// gets its answer before the process exits.
TEST(Interactions, AStopAnswersTheRequestsAlreadyRead) {
  TemporaryDirectory state;
  const EndpointSettings settings(std::map<std::string, std::string>{
      {"MARZIPAN_GATEWAY", "off"}, {"MARZIPAN_STATE_DIR", state.path().string()}});
  FakeWorld world;
  const SigningKey signer;
  write_auth(world, signer);
  FakeReply slow;
  slow.body =
      R"({"kind":"Listing","data":{"dist":1,"children":[{"kind":"t3","data":{"url":"https://i.redd.it/slow.png","post_hint":"image","over_18":false}}]}})";
  slow.stall_body = 1500ms;
  world.reddit.serve_listing("slowcats", slow);
  world.start_bot();
  ASSERT_TRUE(world.bot().wait_for_output("Bot is now running. Press Ctrl+C to exit.\n", 20s))
      << world.bot().transcript();
  ASSERT_TRUE(wait_until_catching(world.bot().pid(), SIGTERM));
  const auto port =
      port_after(world.bot().standard_output(), "Interactions listening on http://127.0.0.1:");
  ASSERT_TRUE(port);
  RawConnection discord(*port);
  ASSERT_TRUE(discord.send(
      signed_request(signer, "/interactions", unix_time(),
                     world.discord.application().interaction(
                         "picture", R"([{"name":"word","type":3,"value":"slowcats"}])"))));
  for (int i = 0;
       i < 400 && world.reddit.requests_to("www.reddit.com", listing_target("slowcats")) == 0; ++i)
    std::this_thread::sleep_for(25ms);  // polling the fake's record
  world.bot().send_signal(SIGTERM);
  const auto answer = discord.read_answer(10s);
  ASSERT_TRUE(answer) << world.bot().transcript();
  EXPECT_EQ(answer->status, 200);
  EXPECT_THAT(answer->body, ::testing::HasSubstr("https://i.redd.it/slow.png"));
  const auto ended = world.bot().wait(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

// Clients without the key cannot shut Discord out: past the cap of connections a newcomer closes
// the idlest one, so a signed PING behind 1,100 idle connections is answered at once; and a signed
// request sent again is refused with nothing done.
TEST(Interactions, IdleClientsCannotStarveTheListenerAndAReplayIsRefused) {
  const EndpointSettings settings(std::map<std::string, std::string>{{"MARZIPAN_GATEWAY", "off"}});
  FakeWorld world;
  const SigningKey signer;
  write_auth(world, signer);
  world.start_bot();
  ASSERT_TRUE(world.bot().wait_for_output("Bot is now running. Press Ctrl+C to exit.\n", 20s))
      << world.bot().transcript();
  const auto port =
      port_after(world.bot().standard_output(), "Interactions listening on http://127.0.0.1:");
  ASSERT_TRUE(port);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<RawConnection>(*port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  RawConnection discord(*port);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(discord.send(signed_request(signer, "/interactions", unix_time(), R"({"type":1})")));
  const auto pong = discord.read_answer(10s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(pong) << "refused behind idle connections\n" << world.bot().transcript();
  EXPECT_EQ(pong->status, 200);
  std::cout << "a PING behind 1,100 idle connections answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  idle.clear();

  const std::string roll = signed_request(signer, "/interactions", unix_time(),
                                          world.discord.application().interaction("roll", "[]"));
  for (const int status : {200, 401}) {
    RawConnection client(*port);
    ASSERT_TRUE(client.send(roll));
    const auto answer = client.read_answer(10s);
    ASSERT_TRUE(answer) << status;
    EXPECT_EQ(answer->status, status);
  }
  const auto metrics = http_get(*port, "/healthz");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(world.bot().standard_error(), ::testing::Not(::testing::HasSubstr("rolls")));
}

// The soft and hard limit on open files of process `pid`, as /proc shows them.
std::optional<std::pair<std::string, std::string>> open_files_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    std::pair<std::string, std::string> found;
    fields >> found.first >> found.second;
    return found;
  }
  return std::nullopt;
}

rlim_t hard_open_files_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

// Hostile clients at a listener's cap: connections whose requests never finish, each renewed
// as soon as the bot cuts it, while the listener's own probes are answered.
struct Starving {
  const char* name;
  bool interactions;  // at the interactions listener (probed with signed PINGs), else the metrics
                      // one
  // What each hostile connection sends before it stalls, given a signed PING to cut short.
  std::function<std::string(const std::string& ping)> opening;
  std::size_t connections;
  std::optional<rlim_t> start_soft_limit{};    // the bot's soft limit on open files at its start
  std::optional<rlim_t> start_hard_limit{};    // its hard limit (the test's own when none)
  std::optional<rlim_t> running_soft_limit{};  // lowered to this once the bot runs
  std::string log_line{};  // a start-up line the bot must write on standard error
};

void PrintTo(const Starving& c, std::ostream* out) { *out << c.name; }

std::string head_of(const std::string& request) {
  return request.substr(0, request.find("\r\n\r\n") + 4);
}

// Past the interactions listener's cap of 1,024 connections and the metrics listener's 64.
constexpr std::size_t past_interactions_cap = 1100;
constexpr std::size_t past_metrics_cap = 80;

std::vector<Starving> starving_cases() {
  const auto text = [](std::string bytes) { return [bytes](const std::string&) { return bytes; }; };
  const auto head_only = [](const std::string& ping) { return head_of(ping); };
  const auto body_stalled = [](const std::string& ping) {
    return ping.substr(0, head_of(ping).size() + 4);
  };
  return {
      {"OneByteAtTheInteractionsListener", true, text("P"), past_interactions_cap},
      {"HeadOnlyAtTheInteractionsListener", true, head_only, past_interactions_cap},
      {"BodyStalledAtTheInteractionsListener", true, body_stalled, past_interactions_cap},
      {"OneByteAtTheMetricsListener", false, text("G"), past_metrics_cap},
      {"HeadOnlyAtTheMetricsListener", false, text("GET /healthz HTTP/1.1\r\nHost: bot\r\n"),
       past_metrics_cap},
      // A plain request brings no body: each is cut at once, and comes back at once.
      {"BodyStalledAtTheMetricsListener", false,
       text("POST /healthz HTTP/1.1\r\nHost: bot\r\nContent-Length: 100\r\n\r\n{"),
       past_metrics_cap},
      // A container's usual soft limit: the bot raises it to the hard one.
      {"OneByteUnderASoftLimitOf1024", true, text("P"), past_interactions_cap, 1024},
      // Too few descriptors for both caps: they are cut to fit, with one line saying so.
      {"OneByteUnderAHardLimitOf512", true, text("P"), past_interactions_cap, 512, 512,
       std::nullopt,
       "listeners: a limit of 512 open descriptors leaves too few for the listeners' 1088 "
       "connections: at most 240 on the interactions listener and 15 on the status listener"},
      // Out of descriptors below the cap, accept fails (EMFILE): a connection makes room as at
      // the cap.
      {"OneByteOutOfDescriptors", true, text("P"), past_interactions_cap, std::nullopt,
       std::nullopt, 128},
  };
}

class StarvedListener : public ::testing::TestWithParam<Starving> {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "bot " << world.bot().transcript();
  }
  const SigningKey signer;
  const std::uint16_t metrics_port = free_port();
  const EndpointSettings settings{
      {{"MARZIPAN_COMMANDS", "both"},
       {"MARZIPAN_METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port)}}};
  FakeWorld world;
};

TEST_P(StarvedListener, StillAnswersItsProbesAndTheGateway) {
  const Starving& c = GetParam();
  write_auth(world, signer);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // UBSan checks a dynamic type by reading memory through a pipe it opens, which a process out of
  // descriptors cannot: every such check would fail. The optimised build's test runs this case.
  if (c.running_soft_limit) GTEST_SKIP() << "out of descriptors, the sanitizers' checks fail";
#endif
#endif
  if (c.start_soft_limit) {
    const rlim_t hard = c.start_hard_limit.value_or(hard_open_files_limit());
    world.set_bot_launcher({"/usr/bin/prlimit", "--nofile=" + std::to_string(*c.start_soft_limit) +
                                                    ":" + std::to_string(hard)});
  }
  ASSERT_TRUE(world.start_and_wait_running(30s));
  const pid_t bot = world.bot().pid();
  const auto limit = open_files_limit(bot);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->first, limit->second) << "the soft limit was not raised to the hard one";
  if (c.log_line.empty()) {
    EXPECT_EQ(world.bot().standard_error(), "");
  } else {
    EXPECT_THAT(world.bot().standard_error(), ::testing::HasSubstr(c.log_line));
  }
  if (c.running_soft_limit) {
    const rlimit lowered{*c.running_soft_limit, hard_open_files_limit()};
    ASSERT_EQ(::prlimit(bot, RLIMIT_NOFILE, &lowered, nullptr), 0);
  }
  const auto interactions_port =
      port_after(world.bot().standard_output(), "Interactions listening on http://127.0.0.1:");
  ASSERT_TRUE(interactions_port);
  // The gateway's REST connection is open before the descriptors run out.
  ASSERT_TRUE(world.ask("m.roll"));

  const std::uint16_t port = c.interactions ? *interactions_port : metrics_port;
  const std::string ping = signed_request(signer, "/interactions", unix_time(), R"({"type":1})");
  const SlowClients hostile(port, c.connections, c.opening(ping));
  // Every hostile connection cut and renewed once, on average, before the probes.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (hostile.cut() < c.connections && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(hostile.cut(), c.connections) << "the hostile connections were not cut";

  int answered = 0;
  constexpr int probes = 10;
  for (int i = 0; i < probes; ++i) {
    if (c.interactions) {
      RawConnection discord(port);
      if (!discord.send(signed_request(signer, "/interactions", unix_time(), R"({"type":1})")))
        continue;
      const auto pong = discord.read_answer(10s);
      if (pong && pong->status == 200 && pong->body == R"({"type":1})") ++answered;
    } else {
      const auto health = http_get(port, "/healthz");
      if (health && health->status == 200) ++answered;
    }
  }
  EXPECT_EQ(answered, probes);
  EXPECT_THAT(world.ask("m.roll", "500", 30s), ::testing::Optional(::testing::HasSubstr("rolls")));
  EXPECT_FALSE(world.bot().wait(0ms).has_value()) << "the bot ended";
}

INSTANTIATE_TEST_SUITE_P(Table, StarvedListener, ::testing::ValuesIn(starving_cases()),
                         [](const auto& named) { return std::string(named.param.name); });

}  // namespace
}  // namespace marzipan::testing
