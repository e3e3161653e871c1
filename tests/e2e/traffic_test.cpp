// The shipped binary fed what a real shard receives: a GUILD_CREATE for every server after READY
// (thousands of ordinary ones and a few large ones), the everyday events of its intents, event
// types it has never heard of and frames with their members in another order, over each transport
// compression. Only the commands among it are answered, each once, and the bot lives on; a broken
// compressed stream costs that connection only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/discord_traffic.hpp"
#include "support/fake_world.hpp"
#include "util/json_path.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using ::testing::Optional;
using Settings = std::map<std::string, std::string>;

constexpr auto compression_setting = "MARZIPAN_GATEWAY_COMPRESSION";
constexpr auto api_setting = "MARZIPAN_DISCORD_API";
// Generous: the checked build is several times slower. Nothing here measures speed.
constexpr auto flood_deadline = 50s;

const std::string roll_answer =
    "<@4242> rolls a number between 1 and 100\\. They roll \\*\\*[0-9]+\\*\\*\\.";

// Built once per test process: tens of megabytes.
const std::vector<Dispatch>& flood() {
  static const auto traffic = guild_flood(2500, 3);
  return traffic;
}

// A command a user sent, in a channel of its own.
struct Asked {
  std::string channel;
  std::string content;
};

std::string answer_pattern(const std::string& command) {
  if (command == "m.roll") return roll_answer;
  if (command == "m.coin") return "<@4242> flipped a coin, it landed on \\*\\*(heads|tails)!\\*\\*";
  return ".*You can view the source code here: https://.*";
}

Dispatch command_dispatch(const Asked& asked) {
  return {"MESSAGE_CREATE",
          message_data("77" + asked.channel, user_id, asked.content, asked.channel)};
}

using Send = std::function<std::optional<std::int64_t>(std::span<const Dispatch>)>;

// `traffic` in `count` runs, each followed by a command (m.roll, m.coin, m.source in turn) in
// channels `first_channel` and up; the commands, empty when the gateway had no session.
std::vector<Asked> mix_in_commands(const Send& send, std::span<const Dispatch> traffic,
                                   std::size_t count, std::int64_t first_channel) {
  static const char* const commands[] = {"m.roll", "m.coin", "m.source"};
  std::vector<Asked> asked;
  const std::size_t run = traffic.size() / count;
  for (std::size_t i = 0; i < count; ++i) {
    const Asked command{std::to_string(first_channel + static_cast<std::int64_t>(i)),
                        commands[i % 3]};
    const Dispatch dispatch = command_dispatch(command);
    if (!send(traffic.subspan(i * run, i + 1 == count ? std::dynamic_extent : run)) ||
        !send(std::span(&dispatch, 1)))
      return {};
    asked.push_back(command);
  }
  return asked;
}

Send live(FakeDiscord& discord, MemberOrder order = MemberOrder::usual) {
  return [&discord, order](std::span<const Dispatch> dispatches) {
    return discord.queue_dispatches(dispatches, order);
  };
}

class Traffic : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "bot " << world.bot().transcript();
  }

  // Starts the bot with `settings` and sees it answer once.
  void start(const Settings& settings, bool zlib_frames = false) {
    world.set_bot_settings(settings);
    world.discord.set_compressed(zlib_frames);
    ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
    ASSERT_THAT(world.ask("m.roll", "500"), Optional(MatchesRegex(roll_answer)));
    posts_before = world.discord.record().posts.size();
  }

  // Every command gets its answer; then one more command in `final_channel`, sent after all the
  // traffic, is answered too (the bot lives on), and nothing else was posted: each command's
  // channel has its one answer.
  void expect_only_commands_answered(const std::vector<Asked>& asked,
                                     const std::string& final_channel = "999") {
    ASSERT_FALSE(asked.empty()) << "the gateway had no session";
    // Stops waiting early when the bot ends.
    const auto answered = [&](const DiscordRecord& r) {
      return r.posts.size() >= posts_before + asked.size() || world.bot().wait(0ms).has_value();
    };
    world.discord.wait_until(answered, flood_deadline);
    ASSERT_FALSE(world.bot().wait(0ms).has_value()) << "the bot ended";
    ASSERT_GE(world.discord.record().posts.size(), posts_before + asked.size())
        << world.discord.record().posts.size() - posts_before << " of " << asked.size()
        << " commands answered";
    EXPECT_THAT(world.ask("m.roll", final_channel, flood_deadline),
                Optional(MatchesRegex(roll_answer)))
        << "no answer after the traffic";
    std::map<std::string, std::vector<std::string>> answers;
    const auto replies = world.replies();
    for (std::size_t i = posts_before; i < replies.size(); ++i)
      answers[replies[i].channel].push_back(replies[i].content);
    EXPECT_EQ(replies.size() - posts_before, asked.size() + 1);
    for (const auto& command : asked)
      EXPECT_THAT(answers[command.channel],
                  ::testing::ElementsAre(MatchesRegex(answer_pattern(command.content))))
          << command.content << " in " << command.channel;
    EXPECT_FALSE(world.bot().wait(0ms).has_value()) << "the bot ended";
  }

  FakeWorld world;
  std::size_t posts_before = 0;
};

struct Transport {
  const char* name;
  Settings settings;
  bool zlib_frames;   // without transport compression: each frame its own zlib stream
  std::string query;  // of the gateway upgrade
};

void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

std::vector<Transport> transports() {
  return {
      {"ApiV6TextFrames", {}, false, "/?v=6&encoding=json"},
      {"ApiV6ZlibFrames", {}, true, "/?v=6&encoding=json"},
      {"ApiV10PayloadSetting",
       {{api_setting, "10"}, {compression_setting, "payload"}},
       true,
       "/?v=10&encoding=json"},
      {"ApiV6ZlibStream",
       {{compression_setting, "zlib-stream"}},
       false,
       "/?v=6&encoding=json&compress=zlib-stream"},
      {"ApiV10ZlibStream",
       {{api_setting, "10"}, {compression_setting, "zlib-stream"}},
       false,
       "/?v=10&encoding=json&compress=zlib-stream"},
      {"ApiV10ZstdStream",
       {{api_setting, "10"}, {compression_setting, "zstd-stream"}},
       false,
       "/?v=10&encoding=json&compress=zstd-stream"},
  };
}

class Flood : public Traffic, public ::testing::WithParamInterface<Transport> {};

TEST_P(Flood, OfServersAfterReadyLeavesOnlyTheCommandsAnswered) {
  start(GetParam().settings, GetParam().zlib_frames);
  const auto upgrades = world.discord.record().upgrades;
  ASSERT_FALSE(upgrades.empty());
  EXPECT_EQ(upgrades.front().target, GetParam().query);
  expect_only_commands_answered(mix_in_commands(live(world.discord), flood(), 12, 1000));
  EXPECT_EQ(world.discord.record().upgrades.size(), 1u) << "the flood cost the connection";
}

INSTANTIATE_TEST_SUITE_P(Table, Flood, ::testing::ValuesIn(transports()),
                         [](const auto& named) { return std::string(named.param.name); });

struct Everyday {
  const char* name;
  Settings settings;
  bool every_event;  // API v6 has no intents: every event comes
};

void PrintTo(const Everyday& everyday, std::ostream* out) { *out << everyday.name; }

class EverydayTraffic : public Traffic, public ::testing::WithParamInterface<Everyday> {};

// Chat that only looks like commands is among it: an edit to "m.coin", a reply quoting "m.roll",
// the bot's own message. The last command goes to the channel of that chat, so an answer to it
// would come first.
TEST_P(EverydayTraffic, OfTheIntentsAndOfUnknownTypesLeavesOnlyTheCommandsAnswered) {
  start(GetParam().settings);
  auto traffic = everyday_events(GetParam().every_event);
  const auto unknown = future_events();
  traffic.insert(traffic.begin() + static_cast<std::ptrdiff_t>(traffic.size() / 2), unknown.begin(),
                 unknown.end());
  expect_only_commands_answered(mix_in_commands(live(world.discord), traffic, 6, 1000),
                                std::string(everyday_channel_id));
}

INSTANTIATE_TEST_SUITE_P(Table, EverydayTraffic,
                         ::testing::Values(Everyday{"ApiV6EveryEvent", {}, true},
                                           Everyday{"ApiV10Intents", {{api_setting, "10"}}, false}),
                         [](const auto& named) { return std::string(named.param.name); });

TEST_F(Traffic, CommandFramesWithTheirMembersInAnyOrderAreAnswered) {
  start({});
  std::vector<Asked> asked;
  std::int64_t channel = 1000;
  for (const auto order : {MemberOrder::usual, MemberOrder::type_last, MemberOrder::sequence_first,
                           MemberOrder::data_first}) {
    const std::vector<Dispatch> guild = {{"GUILD_CREATE", ordinary_guild(channel)}};
    const auto commands = mix_in_commands(live(world.discord, order), guild, 1, channel++);
    asked.insert(asked.end(), commands.begin(), commands.end());
  }
  ASSERT_EQ(asked.size(), 4u);
  expect_only_commands_answered(asked);
}

// Half the flood arrives (its last events ignored ones), then the connection drops with the other
// half and its commands never sent: the resume names the last event the bot saw, ignored ones
// counted, and the replay's commands are answered once like the rest.
TEST_F(Traffic, AResumeAfterADroppedFloodAnswersEveryCommandOnce) {
  start({}, true);
  const std::span<const Dispatch> all = flood();
  const auto half = all.size() / 2;
  auto asked = mix_in_commands(live(world.discord), all.first(half - 10), 6, 1000);
  const auto last_seen = world.discord.queue_dispatches(all.subspan(half - 10, 10));
  ASSERT_TRUE(last_seen);
  // A cut connection loses what is still in transit, so the cut waits until a heartbeat shows
  // the bot has read everything.
  ASSERT_TRUE(world.discord.wait_until(
      [&](const DiscordRecord& r) {
        return std::find(r.heartbeats.begin(), r.heartbeats.end(), *last_seen) !=
               r.heartbeats.end();
      },
      flood_deadline))
      << "no heartbeat named the last event, " << *last_seen;
  const auto lost = mix_in_commands(
      [this](std::span<const Dispatch> dispatches) {
        return world.discord.lose_dispatches(dispatches);
      },
      all.subspan(half), 6, 2000);
  ASSERT_EQ(lost.size(), 6u);
  asked.insert(asked.end(), lost.begin(), lost.end());
  ASSERT_TRUE(world.discord.drop_connection());
  ASSERT_TRUE(world.discord.wait_until([](const DiscordRecord& r) { return !r.resumes.empty(); },
                                       flood_deadline));
  expect_only_commands_answered(asked);
  const auto record = world.discord.record();
  ASSERT_FALSE(record.resumes.empty());
  EXPECT_EQ(
      util::json::get_integer(util::json::parse(record.resumes.front()), {"d", "seq"}).value_or(-1),
      *last_seen);
  EXPECT_EQ(record.identifies.size(), 1u);
}

struct HostileStream {
  const char* name;
  Settings settings;
  bool zlib_frames;
  bool oversized;  // a message inflating past 64 MiB; else corrupt compressed bytes
  bool stream;     // transport compression: the connection cannot go on and is resumed anew
};

void PrintTo(const HostileStream& hostile, std::ostream* out) { *out << hostile.name; }

class HostileStreams : public Traffic, public ::testing::WithParamInterface<HostileStream> {};

// Bytes no deflate or zstd stream (nor a zlib header) can go on with: a reserved block type.
const std::string corrupt_bytes("\xfe\xfe\xfe\xfe\xfe\xfe\x00\x00\xff\xff", 10);

TEST_P(HostileStreams, CostTheConnectionAtMostAndTheBotAnswersAgain) {
  const auto& hostile = GetParam();
  start(hostile.settings, hostile.zlib_frames);
  const auto query = world.discord.record().upgrades.front().target;
  if (hostile.oversized)
    ASSERT_TRUE(world.discord.send_frame(std::string((64u << 20) + (1u << 20), ' ')));
  else
    ASSERT_TRUE(world.discord.send_binary_as_is(corrupt_bytes));
  if (hostile.stream) {
    ASSERT_TRUE(world.discord.wait_until(
        [](const DiscordRecord& r) {
          return r.upgrades.size() >= 2 && !r.resumes.empty() && r.connections_live == 1;
        },
        flood_deadline))
        << "the bot went on with the broken stream";
    const auto record = world.discord.record();
    EXPECT_EQ(record.upgrades.size(), 2u);
    EXPECT_EQ(record.identifies.size(), 1u) << "the session is resumed";
    EXPECT_EQ(record.upgrades.back().target.substr(record.upgrades.back().target.find('?')),
              query.substr(query.find('?')))
        << "the new connection asks for a fresh stream of the same kind";
  }
  // A fresh stream, flood and all, works as the first did.
  expect_only_commands_answered(
      mix_in_commands(live(world.discord), std::span(flood()).first(200), 3, 1000));
}

std::vector<HostileStream> hostile_streams() {
  const Settings zlib = {{api_setting, "10"}, {compression_setting, "zlib-stream"}};
  const Settings zstd = {{api_setting, "10"}, {compression_setting, "zstd-stream"}};
  return {
      {"PayloadCorruptFrame", {}, true, false, false},
      {"PayloadFrameInflatingPast64MiB", {}, true, true, false},
      {"ZlibStreamCorrupt", zlib, false, false, true},
      {"ZlibStreamInflatingPast64MiB", zlib, false, true, true},
      {"ZstdStreamCorrupt", zstd, false, false, true},
      {"ZstdStreamInflatingPast64MiB", zstd, false, true, true},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, HostileStreams, ::testing::ValuesIn(hostile_streams()),
                         [](const auto& named) { return std::string(named.param.name); });

struct RefusedSetting {
  const char* name;
  Settings settings;
};

void PrintTo(const RefusedSetting& refused, std::ostream* out) { *out << refused.name; }

class RefusedCompression : public ::testing::TestWithParam<RefusedSetting> {};

TEST_P(RefusedCompression, StopsWithOneLineNamingTheSettingAndStatus2) {
  FakeWorld world;
  world.set_bot_settings(GetParam().settings);
  auto& bot = world.start_bot();
  const auto status = bot.wait(20s);
  ASSERT_TRUE(status) << bot.transcript();
  EXPECT_EQ(status->code, 2);
  const auto error = bot.standard_error();
  EXPECT_THAT(error, MatchesRegex("[^\n]*MARZIPAN_GATEWAY_COMPRESSION[^\n]*\n")) << error;
  EXPECT_EQ(world.discord.record().gateway_fetches + world.discord.record().gateway_bot_fetches,
            0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedCompression,
    ::testing::Values(
        RefusedSetting{"ZstdStreamWithoutApiSetting", {{compression_setting, "zstd-stream"}}},
        RefusedSetting{"ZstdStreamOnApiV6",
                       {{api_setting, "6"}, {compression_setting, "zstd-stream"}}},
        RefusedSetting{"UnknownValue", {{compression_setting, "gzip"}}},
        RefusedSetting{"ZlibWithoutStream", {{api_setting, "10"}, {compression_setting, "zlib"}}}),
    [](const auto& named) { return std::string(named.param.name); });

}  // namespace
}  // namespace marzipan::testing
