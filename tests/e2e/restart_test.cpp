// The shipped binary with a state directory: a stop that lets the answers in flight finish and
// saves the gateway session, and a start that resumes it, so a restart loses no event and spends
// no identify.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_world.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "util/json_path.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::size_t posts_to(const FakeWorld& world, const std::string& channel) {
  std::size_t count = 0;
  for (const auto& reply : world.replies()) count += reply.channel == channel ? 1 : 0;
  return count;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The subreddit's listing, its body held back: picture lookups stay in flight that long.
void slow_listing(FakeWorld& world, std::chrono::milliseconds stall) {
  FakeReply listing;
  listing.body = read_fixture("reddit-listing-100.json");
  listing.stall_body = stall;
  world.reddit.serve_listing(world_subreddit, listing);
}

// Waits until the bot asked for the subreddit's listing: its lookups are in flight.
bool wait_for_listing_request(const FakeWorld& world) {
  for (int i = 0; i < 800; ++i) {
    if (world.reddit.requests_to("www.reddit.com", listing_target(world_subreddit)) > 0) return true;
    std::this_thread::sleep_for(25ms);  // polling the fake's record
  }
  return false;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Restart, ASignalMidAnswerPostsTheRepliesAndTheNextProcessResumes) {
  FakeWorld world;
  const auto state = world.directory() / "state";
  world.set_bot_settings({{"MARZIPAN_DISCORD_API", "10"},
                          {"MARZIPAN_STATE_DIR", state.string()},
                          {"MARZIPAN_METRICS_ADDR", "127.0.0.1:0"}});
  slow_listing(world, 1500ms);
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  const auto status_port =
      port_after(world.bot().standard_output(), "Health check and metrics listening on");
  ASSERT_TRUE(status_port);
  ASSERT_TRUE(wait_until_catching(world.bot().pid(), SIGTERM));
  ASSERT_TRUE(world.say("m.aww", "600"));
  ASSERT_TRUE(world.say("m.aww", "601"));
  ASSERT_TRUE(wait_for_listing_request(world));  // the lookups wait for the listing

  // Sent as the signal goes (they mostly reach the bot after it): each is taken and answered
  // before the stop, or neither answered nor counted, and so replayed to the next process.
  const std::vector<std::string> around = {"610", "611", "612", "613", "614"};
  for (const auto& channel : around) ASSERT_TRUE(world.say("m.roll", channel));
  world.bot().send_signal(SIGTERM);
  ASSERT_TRUE(world.discord.wait_until([](const DiscordRecord& r) { return !r.close_codes.empty(); }, 10s));
  const auto health = http_get(*status_port, "/healthz");
  ASSERT_TRUE(health) << "the listener answers through the grace time";
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "stopping");
  // Sent while no process holds the session: only a resume brings it.
  ASSERT_TRUE(world.discord.lose_message(std::string(user_id), "m.roll", "602"));

  const auto ended = world.bot().wait(20s);
  ASSERT_TRUE(ended) << world.bot().transcript();
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(posts_to(world, "600"), 1u) << world.bot().transcript();
  EXPECT_EQ(posts_to(world, "601"), 1u);
  EXPECT_THAT(world.discord.record().close_codes, ::testing::ElementsAre(1012));

  const auto file = state / "gateway-session.json";
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0) << world.bot().transcript();
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const auto saved = json::parse(read_text(file));
  EXPECT_EQ(json::get_text(saved, {"session_id"}).value_or(""), "session-1");
  // READY, the two lookups and the messages answered before the stop; none taken after it.
  std::size_t answered_before = 0;
  for (const auto& channel : around) answered_before += posts_to(world, channel);
  const auto saved_sequence = json::get_integer(saved, {"sequence"}).value_or(-1);
  EXPECT_EQ(saved_sequence, static_cast<std::int64_t>(3 + answered_before));
  EXPECT_EQ(json::get_text(saved, {"resume_url"}).value_or(""), "wss://resume.discord.gg");

  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  const auto record = world.discord.record();
  ASSERT_EQ(record.resumes.size(), 1u) << world.bot().transcript();
  const auto resume = json::parse(record.resumes[0]);
  EXPECT_EQ(json::get_text(resume, {"d", "session_id"}).value_or(""), "session-1");
  EXPECT_EQ(json::get_integer(resume, {"d", "seq"}).value_or(-1), saved_sequence);
  EXPECT_EQ(json::get_text(resume, {"d", "token"}).value_or(""), "Bot " + std::string(world_token));
  EXPECT_EQ(record.identifies.size(), 1u) << "the restart spent no identify";
  ASSERT_EQ(record.upgrades.size(), 2u);
  EXPECT_THAT(record.upgrades[1].host, HasSubstr("resume.discord.gg"));
  EXPECT_FALSE(std::filesystem::exists(file)) << "a saved session is used once";

  ASSERT_TRUE(world.wait_for_replies(3 + around.size(), 15s));
  // A later answer is the proof that the replayed ones were not answered twice.
  ASSERT_TRUE(world.ask("m.coin", "603"));
  EXPECT_EQ(posts_to(world, "602"), 1u);
  for (const auto& channel : around) EXPECT_EQ(posts_to(world, channel), 1u) << channel;
  EXPECT_THAT(world.bot().standard_output(), ::testing::Not(HasSubstr("saved gateway session")));
}

TEST(Restart, ASecondSignalEndsAtOnceWithTheSessionSaved) {
  FakeWorld world;
  const auto state = world.directory() / "state";
  world.set_bot_settings({{"MARZIPAN_STATE_DIR", state.string()}, {"MARZIPAN_STOP_GRACE", "60s"}});
  slow_listing(world, 30s);
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  ASSERT_TRUE(wait_until_catching(world.bot().pid(), SIGINT));
  ASSERT_TRUE(world.say("m.aww", "600"));
  ASSERT_TRUE(wait_for_listing_request(world));
  world.bot().send_signal(SIGINT);
  ASSERT_TRUE(world.discord.wait_until([](const DiscordRecord& r) { return !r.close_codes.empty(); }, 10s));
  const auto file = state / "gateway-session.json";
  for (int i = 0; i < 400 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(std::filesystem::exists(file));
  const auto signalled = std::chrono::steady_clock::now();
  world.bot().send_signal(SIGINT);
  const auto ended = world.bot().wait(20s);
  ASSERT_TRUE(ended) << world.bot().transcript();
  EXPECT_EQ(ended->code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s) << "not the lookup's 30 s";
  EXPECT_EQ(posts_to(world, "600"), 0u);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_THAT(world.discord.record().close_codes, ::testing::ElementsAre(1012));
}

// A state file that cannot be resumed: the start identifies, and the file is gone.
struct Unusable {
  const char* name;
  const char* shard;      // MARZIPAN_SHARD of the process, "" for none
  const char* file;       // the file's name in the state directory
  std::string text;       // its content
  bool says_corrupt;      // one line says so
  bool resumes;           // a resume is tried (and refused with op 9)
  const char* unreachable = "";  // a host the proxy refuses
};
void PrintTo(const Unusable& c, std::ostream* out) { *out << c.name; }

std::string saved_text(std::int64_t saved_at, const std::string& shard = "null",
                       const std::string& resume_url = "") {
  return R"({"session_id":"session-gone","sequence":7,"resume_url":")" + resume_url +
         R"(","shard":)" + shard +
         R"(,"api_version":6,"saved_at":)" + std::to_string(saved_at) +
         R"(,"user_id":"1000","application_id":""})";
}

class UnusableState : public ::testing::TestWithParam<Unusable> {};

TEST_P(UnusableState, TheStartIdentifies) {
  const Unusable& c = GetParam();
  FakeWorld world;
  const auto state = world.directory() / "state";
  std::filesystem::create_directories(state);
  std::ofstream(state / c.file) << c.text;
  std::map<std::string, std::string> settings{{"MARZIPAN_STATE_DIR", state.string()}};
  if (*c.shard != '\0') settings["MARZIPAN_SHARD"] = c.shard;
  world.set_bot_settings(settings);
  if (*c.unreachable != '\0') world.cut_off(c.unreachable);
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  const auto record = world.discord.record();
  EXPECT_EQ(record.resumes.size(), c.resumes ? 1u : 0u) << world.bot().transcript();
  EXPECT_EQ(record.identifies.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(state / c.file));
  const std::string output = world.bot().standard_output();
  EXPECT_EQ(output.find("is corrupt") != std::string::npos, c.says_corrupt) << output;
  EXPECT_TRUE(world.ask("m.coin"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnusableState,
    ::testing::Values(
        Unusable{"Old", "", "gateway-session.json", saved_text(unix_now() - 301), false, false},
        Unusable{"OfAnotherShard", "0/2", "gateway-session-shard-0.json",
                 saved_text(unix_now(), "[1,2]"), false, false},
        Unusable{"Corrupt", "", "gateway-session.json", R"({"session_id":"session-gone",)", true,
                 false},
        // Young and of this shard, but Discord no longer knows it: op 9, then identify.
        Unusable{"InvalidSession", "", "gateway-session.json", saved_text(unix_now()), false,
                 true},
        // Its resume address no longer answers: the start does not fail for it.
        Unusable{"ResumeAddressGone", "", "gateway-session.json",
                 saved_text(unix_now(), "null", "wss://resume.discord.gg"), false, false,
                 "resume.discord.gg"}),
    [](const ::testing::TestParamInfo<Unusable>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace marzipan::testing
