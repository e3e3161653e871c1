// Start-up of the shipped binary: the failures an operator can meet, with their exact output and
// exit codes, and the ones it goes on through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "support/fake_world.hpp"
#include "support/paths.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;

struct StartupFailure {
  const char* name;
  std::optional<std::string> auth;  // nullopt: no auth.json at all
  std::string output;               // standard output, byte for byte
  int exit_code;
};

void PrintTo(const StartupFailure& c, std::ostream* out) { *out << c.name; }

class StartupFails : public ::testing::TestWithParam<StartupFailure> {};

TEST_P(StartupFails, WithTheContextTextAndStatus) {
  FakeWorld world;
  if (GetParam().auth) world.write_file("auth.json", *GetParam().auth);
  auto& bot = world.start_bot(/*default_credentials=*/false);
  const auto status = bot.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, GetParam().exit_code);
  EXPECT_EQ(bot.standard_output(), GetParam().output);
  EXPECT_FALSE(bot.standard_error().empty());
  EXPECT_EQ(world.discord.record().gateway_fetches, 0u);
  EXPECT_EQ(world.reddit.request_count(), 0u) << "credentials come before any request";
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, StartupFails,
    ::testing::Values(StartupFailure{"NoFile", std::nullopt, "Error reading auth.json file, ", 2},
                      StartupFailure{"ObjectNotArray",
                                     R"({"discord":"a","imgur":"b","wolfram":"c"})",
                                     "Error parsing discord token, ", 2},
                      StartupFailure{"MissingImgur", R"([{"discord":"a","wolfram":"c"}])",
                                     "Error parsing imgur token, ", 2},
                      StartupFailure{"TokenIsANumber",
                                     R"([{"discord":12345,"imgur":"b","wolfram":"c"}])",
                                     "Error parsing discord token, ", 2},
                      StartupFailure{"EmptyFile", "", "Error parsing discord token, ", 2}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Startup, AnUnreachableSourceListStopsWithStatus2) {
  FakeWorld world;
  world.cut_off("redditbooru.com");
  auto& bot = world.start_bot();
  const auto status = bot.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);
  EXPECT_EQ(bot.standard_output(), "Error getting redditbooru sources, ");
  EXPECT_EQ(world.discord.record().gateway_fetches, 0u);
}

TEST(Startup, ASourceListThatIsNoArraySendsEveryWordToReddit) {
  FakeWorld world;
  FakeReply object;
  object.body = R"({"error":"maintenance"})";
  world.reddit.serve_sources(object);
  ASSERT_TRUE(world.start_and_wait_running());
  EXPECT_EQ(world.ask("m.awwnime"), "I couldn't find that, sauce?");
  bool reddit_asked = false;
  for (const auto& request : world.reddit.requests()) {
    EXPECT_NE(request.host, "awwnime.redditbooru.com");
    reddit_asked = reddit_asked || request.host == "www.reddit.com";
  }
  EXPECT_TRUE(reddit_asked);
}

TEST(Startup, APlainFileNamedCacheOnlyMeansNothingIsCached) {
  FakeWorld world;
  world.write_file("cache", "not a directory");
  ASSERT_TRUE(world.start_and_wait_running());
  const auto first = world.reddit.request_count();
  EXPECT_THAT(world.ask("m.aww"),
              ::testing::Optional(::testing::AnyOfArray(FakeWorld::subreddit_links())));
  EXPECT_THAT(world.ask("m.aww"),
              ::testing::Optional(::testing::AnyOfArray(FakeWorld::subreddit_links())));
  EXPECT_EQ(world.reddit.request_count(), first + 2) << "each request fetches again";
  EXPECT_TRUE(std::filesystem::is_regular_file(world.directory() / "cache"));
}

TEST(Startup, AWrongTokenEndsWithStatus1AndNoRunningLine) {
  FakeWorld world;
  world.write_file("auth.json", auth_json("not-the-token"));
  auto& bot = world.start_bot();
  const auto status = bot.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  const auto output = bot.standard_output();
  EXPECT_TRUE(output.starts_with("Error opening connection,  ")) << output;
  EXPECT_TRUE(output.ends_with("\n"));
  EXPECT_EQ(output.find("Bot is now running"), std::string::npos);
  EXPECT_EQ(output.find("not-the-token"), std::string::npos) << "the token is never printed";
  EXPECT_EQ(bot.standard_error().find("not-the-token"), std::string::npos);
}

TEST(Startup, AMalformedSettingStopsWithItsLineAndStatus2) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"MARZIPAN_SHARD", "16/16",
       "MARZIPAN_SHARD must be ID/COUNT with 0 <= ID < COUNT <= 65536, such as 3/16, not "
       "\"16/16\"\n"},
      {"MARZIPAN_AGE_RESTRICTED", "everywhere",
       "MARZIPAN_AGE_RESTRICTED must be channels or nowhere, not \"everywhere\"\n"},
  };
  for (const auto& [variable, value, line] : cases) {
    FakeWorld world;
    world.write_file("auth.json", auth_json(world_token));
    auto environment = world.environment();
    environment[variable] = value;
    ChildProcess bot(marzipan_binary(), world.directory(), environment);
    const auto status = bot.wait(20s);
    ASSERT_TRUE(status) << variable;
    EXPECT_EQ(status->code, 2) << variable;
    EXPECT_EQ(bot.standard_error(), line);
    EXPECT_EQ(world.discord.record().gateway_fetches, 0u);
  }
}

// A duration given as a bare 0 is zero, as the settings' documented defaults are.
TEST(Startup, DurationsGivenAsABareZeroStartTheBot) {
  FakeWorld world;
  world.set_bot_settings({{"MARZIPAN_CACHE_STALE_IF_ERROR", "0"}, {"MARZIPAN_STOP_GRACE", "0"}});
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  EXPECT_EQ(world.bot().standard_error(), "");
}

TEST(Startup, ATrustStoreThatCannotBeLoadedStopsWithItsLineAndStatus2) {
  FakeWorld world;
  world.write_file("auth.json", auth_json(world_token));
  auto environment = world.environment();
  environment["SSL_CERT_FILE"] = (world.directory() / "no-such-ca.pem").string();
  ChildProcess bot(marzipan_binary(), world.directory(), environment);
  const auto status = bot.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);
  const std::string error = bot.standard_error();
  EXPECT_TRUE(error.starts_with("SSL_CERT_FILE ")) << error;
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  EXPECT_TRUE(error.ends_with("\n")) << error;
  EXPECT_EQ(bot.standard_output(), "");
  EXPECT_EQ(world.discord.record().gateway_fetches, 0u);
}

// Temporaries a killed process left in cache/ and the state directory go at the next start;
// a young one (another process may be writing it) and everything else stay.
TEST(Startup, LeftoverTemporariesOlderThanAMinuteAreRemoved) {
  FakeWorld world;
  const auto state = world.directory() / "state";
  const auto cache = world.directory() / "cache";
  std::filesystem::create_directories(state);
  std::filesystem::create_directories(cache);
  const auto old = std::filesystem::file_time_type::clock::now() - 2min;
  const std::filesystem::path leftovers[] = {cache / "partial 77-1",
                                             state / "gateway-session.json.77.partial"};
  const std::filesystem::path kept[] = {cache / "partial 78-1", state / "notes.partial.txt",
                                        cache / "aww"};
  for (const auto& path : leftovers) {
    world.write_file(std::filesystem::relative(path, world.directory()).string(), "cut short");
    std::filesystem::last_write_time(path, old);
  }
  for (const auto& path : kept)
    world.write_file(std::filesystem::relative(path, world.directory()).string(), "kept");
  std::filesystem::last_write_time(state / "notes.partial.txt", old);
  world.set_bot_settings({{"MARZIPAN_STATE_DIR", state.string()}});
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  for (const auto& path : leftovers) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

}  // namespace
}  // namespace marzipan::testing
