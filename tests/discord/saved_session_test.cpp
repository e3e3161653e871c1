#include "discord/saved_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace marzipan::discord {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

SavedSession sample(Clock::time_point at) {
  return SavedSession{
      "a5e0c1f2d3", 42,    "wss://resume.discord.gg", Shard{3, 16}, ApiVersion::v10, at,
      "1000",       "2000"};
}

constexpr std::string_view bot = "1000";

std::filesystem::path file_of(const testing::TemporaryDirectory& directory,
                              const std::optional<Shard>& shard) {
  return directory.path() / saved_session_file(bot, shard);
}

Result<std::optional<SavedSession>> take_saved_session(
    const std::string& directory, const std::optional<Shard>& shard, ApiVersion api_version,
    std::chrono::seconds within, Clock::time_point now, std::string_view bot_id = bot) {
  auto claimed = claim_saved_session(directory, bot_id, shard, api_version, within, now);
  if (!claimed) return Result<std::optional<SavedSession>>::failure(claimed.error());
  if (!claimed.value()) return std::optional<SavedSession>{};
  release_claim(claimed.value()->path);
  return std::optional<SavedSession>(claimed.value()->saved);
}

TEST(SavedSession, TheBotIsNamedByTheIdItsTokenCarries) {
  // "MTAwMA" is "1000" in base64 without padding, as Discord writes a token's first part.
  EXPECT_EQ(bot_id_of_token("MTAwMA.GhXyz.abcdefg"), "1000");
  EXPECT_EQ(bot_id_of_token("ODAwMDAwMDAwMDAwMDAwMDAx.x.y"), "800000000000000001");
  for (const char* none : {"", "e2e-token", "bWU.x.y", ".x.y", "!!!!.x.y"})
    EXPECT_EQ(bot_id_of_token(none), "") << none;
  EXPECT_EQ(saved_session_file("1000", Shard{3, 16}), "gateway-session-1000-shard-3.json");
  EXPECT_EQ(saved_session_file("", std::nullopt), "gateway-session.json");
}

// The claim is a rename to a name of the process's own: the file is gone from its place at once
// (another process finds nothing; see the shipped binary's tests), and the claimed file stays
// until released.
TEST(SavedSession, AClaimedFileIsTakenOnceAndKeptUntilReleased) {
  const testing::TemporaryDirectory directory;
  const auto at = std::chrono::floor<std::chrono::seconds>(Clock::now());
  ASSERT_TRUE(store_saved_session(directory.path(), bot, sample(at)));
  const auto first =
      claim_saved_session(directory.path(), bot, Shard{3, 16}, ApiVersion::v10, 5min, at);
  ASSERT_TRUE(first && first.value()) << (first ? "none" : first.error());
  EXPECT_FALSE(std::filesystem::exists(file_of(directory, Shard{3, 16})));
  EXPECT_EQ(first.value()->path,
            file_of(directory, Shard{3, 16}).string() + ".claimed-" + std::to_string(::getpid()));
  EXPECT_TRUE(std::filesystem::exists(first.value()->path));
  release_claim(first.value()->path);
  EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
}

// A claim whose process is gone (killed before it could save the session again) is taken over
// when the file itself is missing; a live process's claim is its own.
TEST(SavedSession, TheClaimOfAGoneProcessIsTakenOver) {
  const auto at = std::chrono::floor<std::chrono::seconds>(Clock::now());
  struct Case {
    const char* name;
    std::string pid;
    bool taken;
  };
  const Case cases[] = {
      {"gone", "999999999", true},  // beyond any PID the kernel hands out
      {"this process's own", std::to_string(::getpid()), true},
      {"alive", std::to_string(::getppid()), false},
  };
  for (const auto& c : cases) {
    const testing::TemporaryDirectory directory;
    ASSERT_TRUE(store_saved_session(directory.path(), bot, sample(at)));
    const auto claim = file_of(directory, Shard{3, 16}).string() + ".claimed-" + c.pid;
    std::filesystem::rename(file_of(directory, Shard{3, 16}), claim);
    const auto taken =
        take_saved_session(directory.path(), Shard{3, 16}, ApiVersion::v10, 5min, at);
    ASSERT_TRUE(taken) << c.name << ": " << taken.error();
    EXPECT_EQ(taken.value().has_value(), c.taken) << c.name;
    EXPECT_EQ(std::filesystem::exists(claim), !c.taken) << c.name;
  }
}

// Bots and shards sharing a directory each find their own session only.
TEST(SavedSession, EachBotAndShardFindsItsOwnInOneDirectory) {
  const testing::TemporaryDirectory directory;
  const auto at = std::chrono::floor<std::chrono::seconds>(Clock::now());
  SavedSession other = sample(at);
  other.session_id = "other-bot";
  other.user_id = "2000";
  ASSERT_TRUE(store_saved_session(directory.path(), bot, sample(at)));
  ASSERT_TRUE(store_saved_session(directory.path(), "2000", other));
  const auto theirs =
      take_saved_session(directory.path(), Shard{3, 16}, ApiVersion::v10, 5min, at, "2000");
  ASSERT_TRUE(theirs && theirs.value());
  EXPECT_EQ(theirs.value()->session_id, "other-bot");
  const auto mine = take_saved_session(directory.path(), Shard{3, 16}, ApiVersion::v10, 5min, at);
  ASSERT_TRUE(mine && mine.value());
  EXPECT_EQ(mine.value()->session_id, "a5e0c1f2d3");
  // A file of another bot's READY under this bot's name is foreign: no session, no line.
  std::ofstream(file_of(directory, Shard{3, 16})) << saved_session_text(other);
  const auto foreign =
      take_saved_session(directory.path(), Shard{3, 16}, ApiVersion::v10, 5min, at);
  ASSERT_TRUE(foreign) << foreign.error();
  EXPECT_FALSE(foreign.value());
  EXPECT_FALSE(
      take_saved_session(directory.path(), Shard{4, 16}, ApiVersion::v10, 5min, at).value());
}

TEST(SavedSession, StoredOwnerOnlyAndTakenOnceWithEveryField) {
  const testing::TemporaryDirectory directory;
  const auto at = std::chrono::floor<std::chrono::seconds>(Clock::now());
  ASSERT_TRUE(store_saved_session(directory.path(), bot, sample(at)));
  struct stat status {};
  ASSERT_EQ(::stat(file_of(directory, Shard{3, 16}).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()), {}), 1)
      << "no temporary file is left";

  const auto taken =
      take_saved_session(directory.path(), Shard{3, 16}, ApiVersion::v10, 5min, at + 10s);
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(taken.value());
  const SavedSession& s = *taken.value();
  EXPECT_EQ(s.session_id, "a5e0c1f2d3");
  EXPECT_EQ(s.sequence, 42);
  EXPECT_EQ(s.resume_url, "wss://resume.discord.gg");
  ASSERT_TRUE(s.shard);
  EXPECT_EQ(s.shard->id, 3);
  EXPECT_EQ(s.shard->count, 16);
  EXPECT_EQ(s.api_version, ApiVersion::v10);
  EXPECT_EQ(s.saved_at, at);
  EXPECT_EQ(s.user_id, "1000");
  EXPECT_EQ(s.application_id, "2000");
  EXPECT_FALSE(std::filesystem::exists(file_of(directory, Shard{3, 16})));
  EXPECT_FALSE(
      take_saved_session(directory.path(), Shard{3, 16}, ApiVersion::v10, 5min, at).value());
}

// Only a young session of the same shard and API version is resumed; whatever is found, the file
// goes, and only a corrupt one says so.
TEST(SavedSession, OnlyAYoungSessionOfTheSameShardAndVersionIsHandedBack) {
  const auto at = std::chrono::floor<std::chrono::seconds>(Clock::now());
  struct Case {
    const char* name;
    std::optional<Shard> shard;  // of the process
    ApiVersion api_version;
    Clock::time_point now;
    bool resumed;
  };
  const Case cases[] = {
      {"young", Shard{3, 16}, ApiVersion::v10, at + 299s, true},
      {"as old as the window", Shard{3, 16}, ApiVersion::v10, at + 300s, false},
      {"saved in the future", Shard{3, 16}, ApiVersion::v10, at - 1s, false},
      {"another count", Shard{3, 32}, ApiVersion::v10, at + 1s, false},
      {"another version", Shard{3, 16}, ApiVersion::v6, at + 1s, false},
  };
  for (const auto& c : cases) {
    const testing::TemporaryDirectory directory;
    ASSERT_TRUE(store_saved_session(directory.path(), bot, sample(at)));
    const auto taken = take_saved_session(directory.path(), c.shard, c.api_version, 5min, c.now);
    ASSERT_TRUE(taken) << c.name << ": " << taken.error();
    EXPECT_EQ(taken.value().has_value(), c.resumed) << c.name;
    EXPECT_FALSE(std::filesystem::exists(file_of(directory, Shard{3, 16}))) << c.name;
  }
}

TEST(SavedSession, ACorruptFileIsOneLineAndGone) {
  const std::string good = saved_session_text(sample(Clock::now()));
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string corrupt[] = {
      "",
      "{",
      "[]",
      good.substr(0, good.size() / 2),
      good + "{}",
      with(R"("session_id":"a5e0c1f2d3")", R"("session_id":"")"),
      with(R"("session_id":"a5e0c1f2d3")", R"("session_id":"a\nb")"),
      with(R"("session_id":"a5e0c1f2d3")", R"("session_id":7)"),
      with(R"("sequence":42)", R"("sequence":-1)"),
      with(R"("sequence":42)", R"("sequence":"42")"),
      with(R"("resume_url":"wss://resume.discord.gg")", R"("resume_url":"http://evil")"),
      with(R"("resume_url":"wss://resume.discord.gg")",
           R"("resume_url":"wss://)" + std::string(600, 'a') + "\""),
      with(R"("shard":[3,16])", R"("shard":[16,16])"),
      with(R"("shard":[3,16])", R"("shard":[3])"),
      with(R"("api_version":10)", R"("api_version":7)"),
      with(R"("user_id":"1000")", R"("user_id":"me")"),
  };
  for (const auto& text : corrupt) {
    const testing::TemporaryDirectory directory;
    std::ofstream(file_of(directory, Shard{3, 16})) << text;
    const auto taken =
        take_saved_session(directory.path(), Shard{3, 16}, ApiVersion::v10, 5min, Clock::now());
    ASSERT_FALSE(taken) << text;
    EXPECT_THAT(taken.error(), ::testing::HasSubstr("is corrupt")) << text;
    EXPECT_EQ(taken.error().find('\n'), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(file_of(directory, Shard{3, 16}))) << text;
  }
  // The sample itself is no corrupt file: the cases above fail for their change alone.
  EXPECT_TRUE(parse_saved_session(good));
}

}  // namespace
}  // namespace marzipan::discord
