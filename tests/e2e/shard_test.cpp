// The shipped binary on API v10: two shard processes on one gateway with their REST calls routed
// through a second server standing for a shared rate-limit proxy, and a final close code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "support/fake_world.hpp"
#include "support/paths.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;

const std::string running = "Bot is now running. Press Ctrl+C to exit.\n";

// The world's environment with the operator settings on top.
std::map<std::string, std::string> with_settings(
    const FakeWorld& world, const std::map<std::string, std::string>& settings) {
  auto environment = world.environment();
  for (const auto& [name, value] : settings) environment[name] = value;
  return environment;
}

// One shard process in a directory of its own (each shard keeps its own cache/).
struct ShardProcess {
  ShardProcess(const FakeWorld& world, const std::map<std::string, std::string>& settings) {
    std::ofstream(directory.path() / "auth.json") << auth_json(world_token);
    bot = std::make_unique<ChildProcess>(marzipan_binary(), directory.path(),
                                         with_settings(world, settings));
  }
  TemporaryDirectory directory;
  std::unique_ptr<ChildProcess> bot;
};

TEST(Shards, TwoShardProcessesOnV10ThroughARestProxyBothAnswer) {
  FakeWorld world;
  FakeDiscord rest_proxy;  // reached at 127.0.0.1, past the proxy
  rest_proxy.expect_authorization("Bot " + std::string(world_token));
  rest_proxy.set_gateway_url("wss://gateway.discord.gg");
  // One bucket for both shards, so neither waits a pause of its own.
  rest_proxy.set_session_start_limit(
      R"({"total":1000,"remaining":998,"reset_after":60000,"max_concurrency":2})");
  const std::string base = "https://127.0.0.1:" + std::to_string(rest_proxy.port()) + "/api/v10/";
  std::vector<std::unique_ptr<ShardProcess>> shards;
  for (const char* shard : {"0/2", "1/2"}) {
    shards.push_back(std::make_unique<ShardProcess>(
        world, std::map<std::string, std::string>{{"MARZIPAN_DISCORD_API", "10"},
                                                  {"MARZIPAN_SHARD", shard},
                                                  {"MARZIPAN_DISCORD_REST", base},
                                                  {"NO_PROXY", "127.0.0.1"},
                                                  {"no_proxy", "127.0.0.1"}}));
  }
  for (auto& shard : shards) {
    ASSERT_TRUE(shard->bot->wait_for_output(running, 20s)) << shard->bot->transcript();
  }
  ASSERT_TRUE(world.discord.inject_message_to_shard(0, std::string(user_id), "m.roll", "800"));
  ASSERT_TRUE(world.discord.inject_message_to_shard(1, std::string(user_id), "m.source", "801"));
  ASSERT_TRUE(
      rest_proxy.wait_until([](const DiscordRecord& r) { return r.posts_answered >= 2; }, 15s));

  const auto proxied = rest_proxy.record();
  std::vector<std::string> channels;
  for (const auto& post : proxied.posts) channels.push_back(channel_of_post(post));
  EXPECT_THAT(channels, ::testing::UnorderedElementsAre("800", "801"));
  for (const auto& post : proxied.posts) EXPECT_TRUE(post.target.starts_with("/api/v10/"));
  EXPECT_EQ(proxied.gateway_bot_fetches, 2u);
  const auto gateway = world.discord.record();
  EXPECT_EQ(gateway.gateway_fetches + gateway.gateway_bot_fetches, 0u);
  EXPECT_TRUE(gateway.posts.empty()) << "every REST call goes to the configured base";
  ASSERT_EQ(gateway.identifies.size(), 2u);
  for (const auto& upgrade : gateway.upgrades) EXPECT_EQ(upgrade.target, "/?v=10&encoding=json");
}

TEST(Shards, AFinalCloseCodeUnderV10EndsWithStatus1NamingIt) {
  FakeWorld world;
  ShardProcess bot(world, {{"MARZIPAN_DISCORD_API", "10"}});
  ASSERT_TRUE(bot.bot->wait_for_output(running, 20s)) << bot.bot->transcript();
  ASSERT_TRUE(world.discord.close_connection(4011));
  const auto status = bot.bot->wait(20s);
  ASSERT_TRUE(status) << bot.bot->transcript();
  EXPECT_EQ(status->code, 1);
  EXPECT_THAT(bot.bot->standard_output(),
              ::testing::EndsWith("Discord ended the session with close code 4011 (sharding "
                                  "required); not reconnecting\n"));
  EXPECT_EQ(world.discord.record().upgrades.size(), 1u) << "no reconnect";
}

}  // namespace
}  // namespace marzipan::testing
