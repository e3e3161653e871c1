// The shipped binary's interactions endpoint, sharing one address with the health check and
// metrics, as Discord and an operator's probes reach it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "support/fake_world.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"
#include "support/signing_key.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;

TEST(Interactions, TheBinaryAnswersSignedRequestsBesideItsHealthCheck) {
  struct Setting {
    ScopedEnv env;
    Setting() {
      env.set("MARZIPAN_DISCORD_API", "10")
          .set("MARZIPAN_COMMANDS", "slash")
          .set("MARZIPAN_METRICS_ADDR", "127.0.0.1:0")
          .set("MARZIPAN_INTERACTIONS_ADDR", "127.0.0.1:0")
          .set("MARZIPAN_INTERACTIONS_PATH", "/discord");
    }
  } setting;
  FakeWorld world;
  const SigningKey signer;
  world.write_file("auth.json", R"([{"discord":")" + std::string(world_token) +
                                    R"(","imgur":"","wolfram":"","discord_public_key":")" +
                                    signer.public_hex() + R"("}])");
  world.start_bot();
  const std::string listening = "Interactions listening on http://127.0.0.1:";
  ASSERT_TRUE(world.bot().wait_for_output(listening, 20s)) << world.bot().transcript();
  const std::string output = world.bot().standard_output();
  const auto port = port_after(output, listening);
  ASSERT_TRUE(port) << output;
  EXPECT_THAT(output, ::testing::HasSubstr(std::to_string(*port) + "/discord\n"));
  EXPECT_EQ(port_after(output, "Health check and metrics listening on"), port) << output;

  RawConnection discord(*port);
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::string ping = R"({"type":1})";
  for (const auto& c : std::vector<Case>{
           {signed_request(signer, "/discord", unix_time(), ping), 200, ping},
           // Until commands are wired to this endpoint, every other interaction is refused.
           {signed_request(signer, "/discord", unix_time(), R"({"type":2})"), 400,
            R"({"error":"interaction not handled"})"},
           {signed_request(SigningKey(), "/discord", unix_time(), ping), 401, ""},
       }) {
    ASSERT_TRUE(discord.send(c.request));
    const auto answer = discord.read_answer(10s);
    ASSERT_TRUE(answer) << c.body;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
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

}  // namespace
}  // namespace marzipan::testing
