#include "discord/sharding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <future>

#include "discord/fixture.hpp"
#include "discord/gateway.hpp"
#include "support/test_loop.hpp"

namespace marzipan::discord {
namespace {

using std::chrono::milliseconds;
using testing::DiscordRecord;

// gateway/bot's session_start_limit: every number is cut into its range, anything unusable
// counts as Discord's mildest answer.
TEST(GatewayBotAnswer, NumbersAreBoundedWhereTheyEnter) {
  struct Case {
    const char* limit;  // session_start_limit's JSON
    std::int64_t remaining;
    milliseconds reset_after;
    std::int64_t max_concurrency;
  };
  const std::vector<Case> cases = {
      {R"({"remaining":999,"reset_after":14400000,"max_concurrency":16})", 999, 4h, 16},
      {R"({"remaining":0,"reset_after":5000,"max_concurrency":1})", 0, 5s, 1},
      {R"({"remaining":-5,"reset_after":-1,"max_concurrency":0})", 0, 0ms, 1},
      {R"({"remaining":1,"reset_after":9223372036854775807,"max_concurrency":1e9})", 1, 24h, 1},
      {R"({"remaining":1,"reset_after":1,"max_concurrency":9223372036854775807})", 1, 1ms, 1024},
      {R"({"remaining":"0","reset_after":"5000","max_concurrency":null})", 1, 0ms, 1},
      {R"({"remaining":0.5,"reset_after":[1],"max_concurrency":-16})", 1, 0ms, 1},
      {"null", 1, 0ms, 1},
  };
  for (const auto& c : cases) {
    const auto answer = util::json::parse(
        std::string(R"({"url":"wss://g","session_start_limit":)") + c.limit + "}");
    const auto bot = gateway_bot_of(answer);
    ASSERT_TRUE(bot.ok()) << c.limit;
    EXPECT_EQ(bot.value().url, "wss://g");
    EXPECT_EQ(bot.value().limit.remaining, c.remaining) << c.limit;
    EXPECT_EQ(bot.value().limit.reset_after, c.reset_after) << c.limit;
    EXPECT_EQ(bot.value().limit.max_concurrency, c.max_concurrency) << c.limit;
  }
  EXPECT_FALSE(gateway_bot_of(util::json::parse(R"({"session_start_limit":{}})")).ok());
  EXPECT_FALSE(gateway_bot_of(util::json::parse(R"({"url":5})")).ok());
}

TEST(IdentifyWait, BucketTurnOnTheFirstIdentifyAndTheResetWhileTheBudgetIsSpent) {
  struct Case {
    const char* name;
    Shard shard;
    StartLimit limit;
    bool first;
    milliseconds since_start, since_limit;
    milliseconds wait;
  };
  const StartLimit plenty{1000, 0ms, 1};
  const std::vector<Case> cases = {
      {"shard 0 goes at once", {0, 16}, plenty, true, 0ms, 0ms, 0ms},
      {"shard 3 of concurrency 1 waits three pauses", {3, 16}, plenty, true, 0ms, 0ms, 15s},
      {"the time since start counts", {3, 16}, plenty, true, 4s, 0ms, 11s},
      {"past its turn it goes at once", {3, 16}, plenty, true, 20s, 0ms, 0ms},
      {"concurrency 16: shards 0 to 15 share a bucket",
       {15, 32},
       {1000, 0ms, 16},
       true,
       0ms,
       0ms,
       0ms},
      {"concurrency 16: shard 16 is in the second", {16, 32}, {1000, 0ms, 16}, true, 0ms, 0ms, 5s},
      {"no bucket wait after the first identify", {3, 16}, plenty, false, 0ms, 0ms, 0ms},
      {"spent budget waits for its reset", {0, 1}, {0, 300s, 1}, false, 0ms, 100s, 200s},
      {"the longer of both", {1, 2}, {0, 2s, 1}, true, 0ms, 0ms, 5s},
      {"a reset already passed", {0, 1}, {0, 2s, 1}, true, 0ms, 3s, 0ms},
      {"a shard id past any count stays bounded",
       {std::int64_t{1} << 62, 2},
       plenty,
       true,
       0ms,
       0ms,
       65536 * 5s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identify_wait(c.shard, c.limit, c.first, c.since_start, c.since_limit, 5s), c.wait)
        << c.name;
  }
}

std::optional<std::vector<std::int64_t>> shard_of(const std::string& identify) {
  const auto d = boost::json::parse(identify).as_object().at("d").as_object();
  if (!d.contains("shard")) return std::nullopt;
  std::vector<std::int64_t> shard;
  for (const auto& n : d.at("shard").as_array()) shard.push_back(n.as_int64());
  return shard;
}

class ShardedSessions : public GatewayTest {
 protected:
  static Timings paced() {
    Timings timings = fast_timings();
    timings.identify_bucket_pause = 300ms;
    return timings;
  }
  // Both shards of two, started at once; the moment they started.
  std::chrono::steady_clock::time_point open_both(std::unique_ptr<Session>& zero,
                                                  std::unique_ptr<Session>& one,
                                                  ApiVersion version) {
    zero = make_session(paced(), endpoints(version, Shard{0, 2}));
    one = make_session(paced(), endpoints(version, Shard{1, 2}));
    const auto started = std::chrono::steady_clock::now();
    auto second = std::async(std::launch::async, [&] { return testing::run(one->open()); });
    EXPECT_TRUE(testing::run(zero->open()).ok());
    EXPECT_TRUE(second.get().ok());
    return started;
  }
};

TEST_F(ShardedSessions, EachShardIdentifiesWithItsOwnShardPacedByConcurrencyOne) {
  fake.set_session_start_limit(
      R"({"total":1000,"remaining":1000,"reset_after":1,"max_concurrency":1})");
  std::unique_ptr<Session> zero, one;
  const auto started = open_both(zero, one, ApiVersion::v10);
  const auto r = fake.record();
  EXPECT_EQ(r.gateway_bot_fetches, 2u);
  EXPECT_EQ(r.gateway_fetches, 0u);
  ASSERT_EQ(r.identifies.size(), 2u);
  // Shard 0 went first; shard 1 waited for the second bucket.
  EXPECT_THAT(shard_of(r.identifies[0]), ::testing::Optional(::testing::ElementsAre(0, 2)));
  EXPECT_THAT(shard_of(r.identifies[1]), ::testing::Optional(::testing::ElementsAre(1, 2)));
  EXPECT_GE(r.identify_times[1] - started, 300ms);
  // Each shard hears its own connection.
  ASSERT_TRUE(fake.inject_message_to_shard(1, "5", "for one", "9"));
  ASSERT_TRUE(fake.inject_message_to_shard(0, "5", "for zero", "9"));
  EXPECT_TRUE(inbox.wait_for(2));
}

TEST_F(ShardedSessions, SpentIdentifyBudgetWaitsForItsReset) {
  fake.set_session_start_limit(
      R"({"total":1000,"remaining":0,"reset_after":400,"max_concurrency":1})");
  const auto started = std::chrono::steady_clock::now();
  auto session = open_session(paced(), endpoints(ApiVersion::v6, Shard{0, 1}));
  const auto r = fake.record();
  ASSERT_EQ(r.identifies.size(), 1u);
  EXPECT_GE(r.identify_times[0] - started, 400ms);
  EXPECT_THAT(shard_of(r.identifies[0]), ::testing::Optional(::testing::ElementsAre(0, 1)));
}

// A pacing that waits what `wait` says, for the gateway's hook before an identify.
std::function<util::loop::Task<void>()> pacing(std::function<milliseconds()> wait) {
  return [wait]() -> util::loop::Task<void> {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, wait());
    co_await pause.async_wait(util::loop::use_tuple);
  };
}

TEST_F(GatewayTest, OnlyConnectionsThatIdentifyArePaced) {
  std::atomic<int> asked{0};
  GatewayConfig config = direct_gateway_config();
  // The first identify goes at once; any later pause would outlast the test.
  config.before_identify = pacing([&] { return ++asked == 1 ? 0ms : milliseconds(1h); });
  config.on_dispatch = [&](EventType type, const util::json::Document&) {
    if (type == EventType::resumed) inbox.add(Message{});
  };
  Gateway gateway(testing::test_executor(), config);
  ASSERT_TRUE(testing::run(gateway.open()).ok());
  ASSERT_TRUE(fake.drop_connection());
  EXPECT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(asked.load(), 1);
  testing::run(gateway.close(1000));
}

// An identify after an invalid session waits for the identify limits too, not only for the pause
// of an invalid session.
TEST_F(GatewayTest, AnIdentifyAfterAnInvalidSessionIsPaced) {
  std::atomic<int> asked{0};
  GatewayConfig config = direct_gateway_config();
  config.before_identify = pacing([&] { return ++asked == 1 ? 0ms : 400ms; });
  Gateway gateway(testing::test_executor(), config);
  ASSERT_TRUE(testing::run(gateway.open()).ok());
  const auto invalidated = std::chrono::steady_clock::now();
  ASSERT_TRUE(fake.send_op(9, "false"));
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.identifies.size() == 2; }));
  EXPECT_GE(fake.record().identify_times[1] - invalidated, 400ms);
  EXPECT_EQ(asked.load(), 2);
  testing::run(gateway.close(1000));
}

// Every REST call, gateway/bot and the message sends, goes to the configured base; the gateway
// is the one its answer names.
TEST_F(GatewayTest, EveryRestCallGoesToTheConfiguredBase) {
  testing::FakeDiscord rest_proxy;
  rest_proxy.set_gateway_url("wss://127.0.0.1:" + std::to_string(fake.port()));
  const Endpoints through_proxy{
      "https://127.0.0.1:" + std::to_string(rest_proxy.port()) + "/api/v10/", ApiVersion::v10,
      Shard{0, 1}};
  auto session = make_session(fast_timings(), through_proxy);
  session->on_message_create(every_message([](Session& s, Message m) -> util::loop::Task<void> {
    s.send(m.channel_id, "pong", "");
    co_return;
  }));
  ASSERT_TRUE(testing::run(session->open()).ok());
  ASSERT_TRUE(fake.inject_message("5", "ping", "77"));
  ASSERT_TRUE(rest_proxy.wait_until([](const DiscordRecord& r) { return r.posts_answered == 1; }));
  const auto proxied = rest_proxy.record();
  EXPECT_EQ(proxied.gateway_bot_fetches, 1u);
  EXPECT_EQ(proxied.posts[0].target, "/api/v10/channels/77/messages");
  EXPECT_EQ(proxied.posts[0].header("Authorization"), test_authorization);
  const auto direct = fake.record();
  EXPECT_EQ(direct.gateway_fetches + direct.gateway_bot_fetches, 0u);
  EXPECT_TRUE(direct.posts.empty());
  EXPECT_EQ(direct.identifies.size(), 1u);
}

}  // namespace
}  // namespace marzipan::discord
