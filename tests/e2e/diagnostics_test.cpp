// The shipped binary's standard error: by default only the error-level lines (a missed
// acknowledgement, a failed reconnect, an undecodable frame); MARZIPAN_LOG_LEVEL opts into more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/fake_world.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Level {
  const char* name;
  const char* setting;  // MARZIPAN_LOG_LEVEL, "" for unset
  bool warnings;        // warning lines are written
};
void PrintTo(const Level& c, std::ostream* out) { *out << c.name; }

class LogLevels : public ::testing::TestWithParam<Level> {};

// Three faults the bot gets over: an undecodable frame, a dropped connection, heartbeats that
// go unacknowledged. The first and the last are errors; the drop is a warning.
TEST_P(LogLevels, StandardErrorHoldsTheLevelsAskedFor) {
  const Level& c = GetParam();
  FakeWorld world;
  if (*c.setting != '\0') world.set_bot_settings({{"MARZIPAN_LOG_LEVEL", c.setting}});
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();

  ASSERT_TRUE(world.discord.send_binary_as_is("not a zlib stream"));
  ASSERT_TRUE(world.ask("m.coin")) << world.bot().transcript();
  ASSERT_TRUE(world.discord.drop_connection());
  ASSERT_TRUE(world.discord.wait_until(
      [](const DiscordRecord& r) { return r.resumes.size() == 1 && r.connections_live == 1; },
      20s));
  world.discord.set_withhold_acks(true);
  ASSERT_TRUE(
      world.discord.wait_until([](const DiscordRecord& r) { return r.resumes.size() == 2; }, 20s))
      << world.bot().transcript();
  world.discord.set_withhold_acks(false);
  ASSERT_TRUE(world.ask("m.coin")) << world.bot().transcript();
  EXPECT_FALSE(world.bot().wait(0ms)) << "the bot ended";

  const std::string error = world.bot().standard_error();
  EXPECT_THAT(error, HasSubstr(" [ERROR] gateway: undecodable frame"));
  EXPECT_THAT(error, HasSubstr(" [ERROR] gateway: no heartbeat acknowledgement"));
  if (c.warnings) {
    EXPECT_THAT(error, HasSubstr(" [WARNING] gateway: connection lost"));
  } else {
    std::istringstream lines(error);
    for (std::string line; std::getline(lines, line);)
      EXPECT_THAT(line, HasSubstr(" [ERROR] ")) << error;
    EXPECT_THAT(error, Not(HasSubstr("connection lost")));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LogLevels,
                         ::testing::Values(Level{"Unset", "", false},
                                           Level{"Error", "error", false},
                                           Level{"Warning", "warning", true},
                                           Level{"Info", "info", true}),
                         [](const auto& named) { return std::string(named.param.name); });

TEST(LogLevels, AnUnknownLevelStopsTheStartWithItsLineAndStatus2) {
  FakeWorld world;
  world.set_bot_settings({{"MARZIPAN_LOG_LEVEL", "debug"}});
  auto& bot = world.start_bot();
  const auto status = bot.wait(20s);
  ASSERT_TRUE(status) << bot.transcript();
  EXPECT_EQ(status->code, 2);
  EXPECT_EQ(bot.standard_error(),
            "MARZIPAN_LOG_LEVEL must be error, warning or info, not \"debug\"\n");
  EXPECT_EQ(world.discord.record().gateway_fetches, 0u);
}

}  // namespace
}  // namespace marzipan::testing
