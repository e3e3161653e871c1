// The shipped binary with a state directory: a stop that lets the answers in flight finish and
// saves the gateway session, and a start that resumes it, so a restart loses no event and spends
// no identify.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/fake_world.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "util/json_path.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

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
    if (world.reddit.requests_to("www.reddit.com", listing_target(world_subreddit)) > 0)
      return true;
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
  ASSERT_TRUE(
      world.discord.wait_until([](const DiscordRecord& r) { return !r.close_codes.empty(); }, 10s));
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
  const auto saved = util::json::parse(read_text(file));
  EXPECT_EQ(util::json::get_text(saved, {"session_id"}).value_or(""), "session-1");
  // READY, the two lookups and the messages answered before the stop; none taken after it.
  std::size_t answered_before = 0;
  for (const auto& channel : around) answered_before += posts_to(world, channel);
  const auto saved_sequence = util::json::get_integer(saved, {"sequence"}).value_or(-1);
  EXPECT_EQ(saved_sequence, static_cast<std::int64_t>(3 + answered_before));
  EXPECT_EQ(util::json::get_text(saved, {"resume_url"}).value_or(""), "wss://resume.discord.gg");

  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  const auto record = world.discord.record();
  ASSERT_EQ(record.resumes.size(), 1u) << world.bot().transcript();
  const auto resume = util::json::parse(record.resumes[0]);
  EXPECT_EQ(util::json::get_text(resume, {"d", "session_id"}).value_or(""), "session-1");
  EXPECT_EQ(util::json::get_integer(resume, {"d", "seq"}).value_or(-1), saved_sequence);
  EXPECT_EQ(util::json::get_text(resume, {"d", "token"}).value_or(""),
            "Bot " + std::string(world_token));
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
  ASSERT_TRUE(
      world.discord.wait_until([](const DiscordRecord& r) { return !r.close_codes.empty(); }, 10s));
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

// A state file that cannot be resumed: the start identifies, and the file is gone (claimed files
// included).
struct Unusable {
  const char* name;
  const char* shard;             // MARZIPAN_SHARD of the process, "" for none
  const char* file;              // the file's name in the state directory
  std::string text;              // its content
  bool says_corrupt;             // one line says so
  bool resumes;                  // a resume is tried (and refused with op 9)
  const char* unreachable = "";  // a host the proxy refuses
};
void PrintTo(const Unusable& c, std::ostream* out) { *out << c.name; }

std::string saved_text(std::int64_t saved_at, const std::string& shard = "null",
                       const std::string& resume_url = "") {
  return R"({"session_id":"session-gone","sequence":7,"resume_url":")" + resume_url +
         R"(","shard":)" + shard + R"(,"api_version":6,"saved_at":)" + std::to_string(saved_at) +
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
  EXPECT_TRUE(std::filesystem::is_empty(state));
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
        Unusable{"InvalidSession", "", "gateway-session.json", saved_text(unix_now()), false, true},
        // Its resume address no longer answers: the start does not fail for it.
        // Its resume address no longer answers: the resume is tried at the gateway's own, where
        // Discord no longer knows it.
        Unusable{"ResumeAddressGone", "", "gateway-session.json",
                 saved_text(unix_now(), "null", "wss://resume.discord.gg"), false, true,
                 "resume.discord.gg"}),
    [](const ::testing::TestParamInfo<Unusable>& c) { return std::string(c.param.name); });

// The state directory's names, sorted.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> restart_settings(const std::filesystem::path& state) {
  return {{"MARZIPAN_DISCORD_API", "10"}, {"MARZIPAN_STATE_DIR", state.string()}};
}

// The world's bot started, running, and stopped with its session saved.
void run_and_stop(FakeWorld& world) {
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  world.bot().send_signal(SIGTERM);
  const auto ended = world.bot().wait(20s);
  ASSERT_TRUE(ended) << world.bot().transcript();
  ASSERT_EQ(ended->code, 0) << world.bot().transcript();
}

// A fault of the next process's first connection, and how the start gets over it.
struct StartFault {
  const char* name;
  std::function<void(FakeDiscord&)> arrange;
  std::size_t resumes;  // resumes the fake was sent
  bool refused;         // op 9: the session is gone, and the gap with it
};
void PrintTo(const StartFault& c, std::ostream* out) { *out << c.name; }

class StartResume : public ::testing::TestWithParam<StartFault> {};

// Messages sent while no process ran come only with a resume: every fault short of op 9 is
// retried, first at the resume address, then at the gateway's own, and the gap is answered once.
TEST_P(StartResume, GetsOverTheFaultAndAnswersTheGapOnce) {
  const StartFault& c = GetParam();
  FakeWorld world;
  const auto state = world.directory() / "state";
  world.set_bot_settings(restart_settings(state));
  ASSERT_NO_FATAL_FAILURE(run_and_stop(world));
  const std::vector<std::string> gap = {"700", "701"};
  for (const auto& channel : gap)
    ASSERT_TRUE(world.discord.lose_message(std::string(user_id), "m.roll", channel));
  c.arrange(world.discord);

  // A silent resume address costs the handshake's time limit.
  ASSERT_TRUE(world.start_and_wait_running(90s)) << world.bot().transcript();
  const auto record = world.discord.record();
  EXPECT_EQ(record.resumes.size(), c.resumes) << world.bot().transcript();
  EXPECT_EQ(record.identifies.size(), c.refused ? 2u : 1u) << "identify only after op 9";
  if (!c.refused) {
    ASSERT_TRUE(world.wait_for_replies(gap.size()));
    EXPECT_THAT(record.upgrades[1].host, HasSubstr("resume.discord.gg"));
    EXPECT_THAT(record.upgrades.back().host, HasSubstr("gateway.discord.gg"));
  }
  // A later answer is the proof that no gap message is answered (again) after it.
  ASSERT_TRUE(world.ask("m.coin", "702"));
  for (const auto& channel : gap) EXPECT_EQ(posts_to(world, channel), c.refused ? 0u : 1u);
  EXPECT_THAT(names_in(state), IsEmpty()) << "the claimed file goes once resumed";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartResume,
    ::testing::Values(
        StartFault{"Dropped", [](FakeDiscord& d) { d.fail_connections(1); }, 1, false},
        StartFault{"Reconnect", [](FakeDiscord& d) { d.answer_next_resume_with(7); }, 2, false},
        StartFault{"Closed4000", [](FakeDiscord& d) { d.answer_next_resume_with(4000); }, 2, false},
        StartFault{"SilentResumeAddress",
                   [](FakeDiscord& d) { d.set_silent_host("resume.discord.gg"); }, 1, false},
        StartFault{"InvalidSession", [](FakeDiscord& d) { d.answer_next_resume_with(9); }, 1,
                   true}),
    [](const auto& named) { return std::string(named.param.name); });

// A point of a restarted process's start-up, before its resume succeeded.
struct StopPoint {
  const char* name;
  std::function<void(FakeWorld&)> arrange;
  std::function<bool(const FakeWorld&)> reached;
};

void PrintTo(const StopPoint& c, std::ostream* out) { *out << c.name; }

class StopDuringStartResume : public ::testing::TestWithParam<std::tuple<StopPoint, int>> {};

// A stop there ends with status 0 and leaves the session saved as it was, for the next start.
TEST_P(StopDuringStartResume, EndsWithStatus0AndTheSessionSaved) {
  const auto& [point, signal] = GetParam();
  FakeWorld world;
  const auto state = world.directory() / "state";
  world.set_bot_settings(restart_settings(state));
  ASSERT_NO_FATAL_FAILURE(run_and_stop(world));
  const auto file = state / "gateway-session.json";
  const std::string saved = read_text(file);
  ASSERT_FALSE(saved.empty());

  point.arrange(world);
  ChildProcess& bot = world.start_bot();
  ASSERT_TRUE(wait_until_catching(bot.pid(), signal)) << bot.transcript();
  bool reached = false;
  for (int i = 0; i < 800 && !reached; ++i) {
    reached = point.reached(world);
    if (!reached) std::this_thread::sleep_for(25ms);  // polling the fakes' records
  }
  ASSERT_TRUE(reached) << bot.transcript();
  bot.send_signal(signal);
  const auto ended = bot.wait(20s);
  ASSERT_TRUE(ended) << bot.transcript();
  EXPECT_EQ(ended->code, 0) << bot.transcript();
  EXPECT_EQ(bot.standard_output().find("Bot is now running"), std::string::npos);
  EXPECT_EQ(read_text(file), saved) << "the same session, with its first save time";
  EXPECT_THAT(names_in(state), ::testing::ElementsAre("gateway-session.json"));
  EXPECT_EQ(world.discord.record().identifies.size(), 1u);
}

std::string signal_name(int signal) { return signal == SIGINT ? "Sigint" : "Sigterm"; }

INSTANTIATE_TEST_SUITE_P(
    Table, StopDuringStartResume,
    ::testing::Combine(
        ::testing::Values(
            // Still fetching the redditbooru sources: the file is not claimed yet.
            StopPoint{"BeforeTheClaim",
                      [](FakeWorld& w) {
                        FakeReply sources;
                        sources.body = R"([{"title":"AwwNime","id":1}])";
                        sources.stall_body = 30s;
                        w.reddit.serve_sources(sources);
                      },
                      [](const FakeWorld& w) {
                        return w.reddit.requests_to("redditbooru.com", sources_target) >= 2;
                      }},
            StopPoint{"WhileTheResumeAddressIsSilent",
                      [](FakeWorld& w) { w.discord.set_silent_host("resume.discord.gg"); },
                      [](const FakeWorld& w) { return w.discord.record().upgrades.size() >= 2; }},
            StopPoint{"InTheBackOffAfterRefusals",
                      [](FakeWorld& w) {
                        for (int i = 0; i < 4; ++i) w.discord.answer_next_resume_with(4000);
                      },
                      [](const FakeWorld& w) { return w.discord.record().resumes.size() >= 2; }}),
        ::testing::Values(SIGTERM, SIGINT)),
    [](const auto& named) {
      return std::string(std::get<0>(named.param).name) + signal_name(std::get<1>(named.param));
    });

// A process killed (SIGKILL) while it resumed leaves its claim; the next start takes it over and
// resumes, answering the gap.
TEST(Restart, AClaimLeftByAKilledProcessIsResumedByTheNext) {
  FakeWorld world;
  const auto state = world.directory() / "state";
  world.set_bot_settings(restart_settings(state));
  ASSERT_NO_FATAL_FAILURE(run_and_stop(world));
  ASSERT_TRUE(world.discord.lose_message(std::string(user_id), "m.roll", "700"));
  world.discord.set_silent_host("resume.discord.gg");
  ChildProcess& killed = world.start_bot();
  ASSERT_TRUE(
      world.discord.wait_until([](const DiscordRecord& r) { return r.upgrades.size() >= 2; }, 20s));
  killed.send_signal(SIGKILL);
  ASSERT_TRUE(killed.wait(20s));
  ASSERT_THAT(names_in(state),
              ::testing::ElementsAre(::testing::StartsWith("gateway-session.json.claimed-")));
  world.discord.set_silent_host("");
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  EXPECT_EQ(world.discord.record().resumes.size(), 1u);
  EXPECT_EQ(world.discord.record().identifies.size(), 1u);
  ASSERT_TRUE(world.wait_for_replies(1));
  EXPECT_EQ(posts_to(world, "700"), 1u);
  EXPECT_THAT(names_in(state), IsEmpty());
}

// Two processes started at once on one saved session: one resumes it, the other identifies.
TEST(Restart, TwoProcessesOnOneStateFileNeverBothResume) {
  FakeWorld world;
  const auto state = world.directory() / "state";
  world.set_bot_settings(restart_settings(state));
  ASSERT_NO_FATAL_FAILURE(run_and_stop(world));
  auto environment = world.environment();
  for (const auto& [name, value] : restart_settings(state)) environment[name] = value;
  ChildProcess first(marzipan_binary(), world.directory(), environment);
  ChildProcess second(marzipan_binary(), world.directory(), environment);
  for (ChildProcess* bot : {&first, &second})
    ASSERT_TRUE(bot->wait_for_output("Bot is now running", 30s)) << bot->transcript();
  const auto record = world.discord.record();
  EXPECT_EQ(record.resumes.size(), 1u);
  EXPECT_EQ(record.identifies.size(), 2u);
  EXPECT_THAT(names_in(state), IsEmpty());
}

// Two bots whose tokens name them ("MTAwMQ" and "MTAwMg" are 1001 and 1002 in base64) keep their
// sessions side by side in one directory: each start finds its own, never the other's.
TEST(Restart, TwoBotsShareOneStateDirectory) {
  TemporaryDirectory shared;
  const auto state = shared.path() / "state";
  struct Bot {
    std::string id;
    std::string token;
    FakeWorld world;
  };
  Bot bots[2] = {{"1001", "MTAwMQ.fake.one", {}}, {"1002", "MTAwMg.fake.two", {}}};
  for (Bot& bot : bots) {
    bot.world.write_file("auth.json", auth_json(bot.token));
    bot.world.discord.expect_authorization("Bot " + bot.token);
    bot.world.discord.set_user_id(bot.id);
    bot.world.set_bot_settings(restart_settings(state));
    ASSERT_NO_FATAL_FAILURE(run_and_stop(bot.world));
    EXPECT_EQ(bot.world.discord.record().resumes.size(), 0u) << "the other bot's file is foreign";
    EXPECT_EQ(bot.world.bot().standard_output().find("saved gateway session"), std::string::npos);
  }
  EXPECT_THAT(names_in(state),
              ::testing::ElementsAre("gateway-session-1001.json", "gateway-session-1002.json"));
  for (Bot& bot : bots) {
    ASSERT_TRUE(bot.world.start_and_wait_running()) << bot.world.bot().transcript();
    const auto record = bot.world.discord.record();
    ASSERT_EQ(record.resumes.size(), 1u) << bot.id;
    EXPECT_EQ(util::json::get_text(util::json::parse(record.resumes[0]), {"d", "session_id"})
                  .value_or(""),
              "session-1");
    EXPECT_EQ(record.identifies.size(), 1u) << bot.id;
    EXPECT_TRUE(bot.world.ask("m.coin")) << bot.id;
  }
  EXPECT_THAT(names_in(state), IsEmpty());
}

// Shard 10 of 11 whose saved session is refused: its identify waits its turn by the
// max_concurrency gateway/bot tells (16: no wait), which the resume straight to the resume address
// had not asked, and that wait never counts against the start's time limit.
TEST(Restart, ARefusedShardIdentifiesInItsTurnOfMaxConcurrency) {
  FakeWorld world;
  const auto state = world.directory() / "state";
  auto settings = restart_settings(state);
  settings["MARZIPAN_SHARD"] = "10/11";
  world.set_bot_settings(settings);
  world.discord.set_session_start_limit(
      R"({"total":1000,"remaining":999,"reset_after":86400000,"max_concurrency":16})");
  ASSERT_NO_FATAL_FAILURE(run_and_stop(world));
  ASSERT_TRUE(std::filesystem::exists(state / "gateway-session-shard-10.json"));
  world.discord.answer_next_resume_with(9);
  // Under a max_concurrency of 1 the shard would wait ten buckets of 5 s.
  ASSERT_TRUE(world.start_and_wait_running(30s)) << world.bot().transcript();
  const auto record = world.discord.record();
  EXPECT_EQ(record.resumes.size(), 1u);
  EXPECT_EQ(record.identifies.size(), 2u);
  EXPECT_EQ(record.gateway_bot_fetches, 2u) << "asked after op 9";
  EXPECT_TRUE(world.ask("m.coin"));
  EXPECT_FALSE(world.bot().wait(0ms)) << "the bot ended";
}

}  // namespace
}  // namespace marzipan::testing
