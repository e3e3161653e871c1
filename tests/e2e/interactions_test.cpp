// The shipped binary's interactions endpoint, sharing one address with the health check and
// metrics, as Discord and an operator's probes reach it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/fake_world.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"
#include "support/signing_key.hpp"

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
  const auto port = port_after(world.bot().standard_output(), "Interactions listening on http://127.0.0.1:");
  ASSERT_TRUE(port) << world.bot().standard_output();
  auto& app = world.discord.application();
  ASSERT_TRUE(world.discord.wait_until(
      [&](const DiscordRecord&) { return app.put_count() == 1; }, 20s))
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
  EXPECT_THAT(roll->body, ::testing::MatchesRegex(
                              R"(\{"type":4,"data":\{"content":"<@200> rolls a number between 1 and 100\. They roll \*\*[0-9]+\*\*\.","allowed_mentions":\{"parse":\[\]\}\}\})"));
  const auto completed = post(app.interaction(
      "picture", R"([{"name":"word","type":3,"value":"awwn","focused":true}])", 4, false));
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->body, R"({"type":8,"data":{"choices":[{"name":"awwnime","value":"awwnime"}]}})");

  // A picture slower than the answer may wait is deferred in the response, then edited over REST.
  FakeReply slow;
  slow.body = R"({"kind":"Listing","data":{"dist":1,"children":[{"kind":"t3","data":{"url":"https://i.redd.it/slow.png","post_hint":"image","over_18":false}}]}})";
  slow.stall_body = 2500ms;
  world.reddit.serve_listing("slowcats", slow);
  const auto deferred = post(app.interaction("picture", R"([{"name":"word","type":3,"value":"slowcats"}])"));
  ASSERT_TRUE(deferred);
  EXPECT_EQ(deferred->body, R"({"type":5})");
  ASSERT_TRUE(world.discord.wait_until([&](const DiscordRecord&) { return app.edit_count() > 0; },
                                       20s))
      << world.bot().transcript();
  EXPECT_THAT(app.record().edits.front().body, ::testing::HasSubstr("https://i.redd.it/slow.png"));

  // An age-restricted picture goes only where the posted interaction's channel admits it; a
  // thread's parent is looked up over REST.
  world.reddit.serve_listing(
      "adult", FakeReply{200, R"({"kind":"Listing","data":{"dist":1,"children":[{"kind":"t3","data":{"url":"https://i.redd.it/adult.png","post_hint":"image","over_18":true}}]}})"});
  world.discord.set_channel("701", {.nsfw = true});
  const std::string adult = R"([{"name":"word","type":3,"value":"adult"}])";
  for (const auto& [id, channel, answer] :
       {std::tuple{"700", R"({"id":"700","type":0,"nsfw":false})", "I couldn't find that, sauce?"},
        std::tuple{"701", R"({"id":"701","type":0,"nsfw":true})", "https://i.redd.it/adult.png"},
        std::tuple{"702", R"({"id":"702","type":11,"parent_id":"701"})", "https://i.redd.it/adult.png"},
        std::tuple{"703", R"({"id":"703","type":11,"parent_id":"700"})", "I couldn't find that, sauce?"}}) {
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
    ASSERT_TRUE(discord.send(signed_request(signer, "/interactions", unix_time(),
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
  slow.body = R"({"kind":"Listing","data":{"dist":1,"children":[{"kind":"t3","data":{"url":"https://i.redd.it/slow.png","post_hint":"image","over_18":false}}]}})";
  slow.stall_body = 1500ms;
  world.reddit.serve_listing("slowcats", slow);
  world.start_bot();
  ASSERT_TRUE(world.bot().wait_for_output("Bot is now running. Press Ctrl+C to exit.\n", 20s))
      << world.bot().transcript();
  ASSERT_TRUE(wait_until_catching(world.bot().pid(), SIGTERM));
  const auto port = port_after(world.bot().standard_output(), "Interactions listening on http://127.0.0.1:");
  ASSERT_TRUE(port);
  RawConnection discord(*port);
  ASSERT_TRUE(discord.send(signed_request(
      signer, "/interactions", unix_time(),
      world.discord.application().interaction("picture", R"([{"name":"word","type":3,"value":"slowcats"}])"))));
  for (int i = 0; i < 400 && world.reddit.requests_to("www.reddit.com", listing_target("slowcats")) == 0; ++i)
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

}  // namespace
}  // namespace marzipan::testing
