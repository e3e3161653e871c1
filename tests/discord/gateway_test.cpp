#include "discord/gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <poll.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "discord/fixture.hpp"
#include "support/test_ca.hpp"
#include "support/test_loop.hpp"
#include "util/defaults.hpp"

namespace marzipan::discord {
namespace {

using testing::DiscordRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

bool has_code(const DiscordRecord& r, int code) {
  return std::find(r.close_codes.begin(), r.close_codes.end(), code) != r.close_codes.end();
}

TEST(GatewayAddress, SlashAndQueryAreAddedOnce) {
  struct Case {
    std::string url;
    std::string host, port, host_header, target;
  };
  const std::vector<Case> cases = {
      {"wss://gateway.discord.gg", "gateway.discord.gg", "443", "gateway.discord.gg",
       "/?v=6&encoding=json"},
      {"wss://gateway.discord.gg/", "gateway.discord.gg", "443", "gateway.discord.gg",
       "/?v=6&encoding=json"},
      {"wss://127.0.0.1:8443", "127.0.0.1", "8443", "127.0.0.1:8443", "/?v=6&encoding=json"},
      {"wss://example.test/socket", "example.test", "443", "example.test",
       "/socket/?v=6&encoding=json"},
      {"wss://[::1]:9000", "::1", "9000", "[::1]:9000", "/?v=6&encoding=json"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_gateway_address(c.url);
    ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error();
    EXPECT_EQ(parsed.value().host, c.host) << c.url;
    EXPECT_EQ(parsed.value().port, c.port) << c.url;
    EXPECT_EQ(parsed.value().host_header, c.host_header) << c.url;
    EXPECT_EQ(parsed.value().target, c.target) << c.url;
  }
  for (const std::string bad :
       {"", "https://gateway.discord.gg", "wss://", "wss://host:port", "wss://:443"}) {
    EXPECT_FALSE(parse_gateway_address(bad).ok()) << bad;
  }
}

TEST(GatewayPayloads, HeartbeatAndResumeCarryTheSequenceOrNull) {
  EXPECT_EQ(heartbeat_payload(std::nullopt), R"({"op":1,"d":null})");
  EXPECT_EQ(heartbeat_payload(42), R"({"op":1,"d":42})");
  EXPECT_EQ(resume_payload("Bot t", "s1", 7),
            R"({"op":6,"d":{"token":"Bot t","session_id":"s1","seq":7}})");
  EXPECT_EQ(resume_payload("Bot t", "s1", std::nullopt),
            R"({"op":6,"d":{"token":"Bot t","session_id":"s1","seq":null}})");
}

TEST_F(GatewayTest, LoginIdentifiesInOrderWithTheAuthorizationAndKnowsItsUser) {
  fake.set_user_id("81234567890123456");
  auto session = open_session();
  EXPECT_EQ(session->own_user_id(), "81234567890123456");  // READY applied before open() returned

  const auto r = fake.record();
  EXPECT_EQ(r.gateway_fetches, 1u);
  ASSERT_EQ(r.upgrades.size(), 1u);
  EXPECT_EQ(r.upgrades[0].target, "/?v=6&encoding=json");
  EXPECT_EQ(r.upgrades[0].header("Accept-Encoding"), "zlib");
  ASSERT_EQ(r.identifies.size(), 1u);
  EXPECT_TRUE(r.resumes.empty());

  const auto d = data_of(r.identifies[0]);
  EXPECT_THAT(keys_of(d), ElementsAre("token", "properties", "large_threshold", "compress"));
  EXPECT_EQ(d.at("token").as_string(), test_authorization);
  EXPECT_EQ(d.at("large_threshold").as_int64(), 250);
  EXPECT_EQ(d.at("compress").as_bool(), true);
  const auto& properties = d.at("properties").as_object();
  EXPECT_THAT(keys_of(properties),
              ElementsAre("$os", "$browser", "$device", "$referer", "$referring_domain"));
  EXPECT_EQ(properties.at("$os").as_string(), "linux");
  EXPECT_THAT(std::string(properties.at("$browser").as_string()),
              HasSubstr(util::defaults::version));
  for (const char* empty : {"$device", "$referer", "$referring_domain"})
    EXPECT_EQ(properties.at(empty).as_string(), "");
}

class FrameKinds : public GatewayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FrameKinds, EventsArriveWhetherCompressedOrPlain) {
  fake.set_compressed(GetParam());
  auto session = open_session();
  EXPECT_EQ(session->own_user_id(), "1000");
  ASSERT_TRUE(fake.inject_message("55", "m.coin \"quoted\" \xC3\xA9", "777"));
  ASSERT_TRUE(inbox.wait_for(1));
  const auto m = inbox.snapshot()[0];
  EXPECT_EQ(m.author_id, "55");
  EXPECT_EQ(m.content, "m.coin \"quoted\" \xC3\xA9");
  EXPECT_EQ(m.channel_id, "777");
}

TEST_P(FrameKinds, UndecodableFrameIsReportedAndSkipped) {
  fake.set_compressed(GetParam());
  auto session = open_session();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(fake.send_frame("{\"op\":0,\"t\":\"MESSAGE_CREATE\",\"d\":"));  // cut short
  ASSERT_TRUE(fake.inject_message("55", "still here", "777"));
  const bool arrived = inbox.wait_for(1);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(inbox.snapshot()[0].content, "still here");
  EXPECT_THAT(diagnostics, HasSubstr("undecodable frame"));
  EXPECT_EQ(fake.record().upgrades.size(), 1u);  // the connection stayed
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameKinds, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& frame) {
                           return frame.param ? "Compressed" : "Plain";
                         });

TEST_F(GatewayTest, HelloMissingFailsTheOpenWithTheOpCode) {
  fake.set_first_frame(R"({"op":11,"d":null})");
  auto session = make_session();
  const auto opened = testing::run(session->open());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "expecting Op 10, got Op 11 instead");
}

TEST_F(GatewayTest, WrongTokenFailsTheOpen) {
  fake.expect_authorization("Bot the-right-one");
  auto session = make_session();
  const auto opened = testing::run(session->open());
  ASSERT_FALSE(opened.ok());
  EXPECT_THAT(opened.error(), HasSubstr("4004"));
  EXPECT_THAT(opened.error(), Not(HasSubstr("test-token")));
}

TEST_F(GatewayTest, HeartbeatsStartAtOnceAndFollowTheInterval) {
  fake.set_heartbeat_interval(60ms);
  const auto started = std::chrono::steady_clock::now();
  auto session = open_session();
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.heartbeats.size() >= 5; }));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 4 * 60ms);  // the first at once, then one per interval, never faster
  const auto r = fake.record();
  EXPECT_EQ(r.heartbeats.front(), std::nullopt);  // sent before READY brought a sequence
  EXPECT_EQ(r.heartbeats.back(), 1);
}

TEST_F(GatewayTest, MissedAcksCloseWith4000AndResume) {
  fake.set_withhold_acks(true);
  ::testing::internal::CaptureStderr();
  auto session = open_session();
  const bool closed = fake.wait_until([](const DiscordRecord& r) { return has_code(r, 4000); });
  fake.set_withhold_acks(false);
  const bool resumed = fake.wait_until([](const DiscordRecord& r) { return !r.resumes.empty(); });
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(resumed);
  // Five intervals without an ack are allowed: the opening heartbeat and four more went first.
  EXPECT_GE(fake.record().heartbeats.size(), 5u);
  const auto d = data_of(fake.record().resumes[0]);
  EXPECT_EQ(d.at("token").as_string(), test_authorization);
  EXPECT_EQ(d.at("session_id").as_string(), "session-1");
  EXPECT_EQ(d.at("seq").as_int64(), 1);
  EXPECT_THAT(diagnostics, HasSubstr("heartbeat acknowledgement"));
  EXPECT_THAT(diagnostics,
              ::testing::ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "));
  EXPECT_THAT(diagnostics, Not(HasSubstr("test-token")));
  // The resumed connection delivers again.
  ASSERT_TRUE(fake.inject_message("5", "after", "9"));
  EXPECT_TRUE(inbox.wait_for(1));
}

TEST_F(GatewayTest, HeartbeatRequestIsAnsweredAtOnce) {
  fake.set_heartbeat_interval(60s);  // only the opening heartbeat comes on its own
  auto session = open_session();
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.heartbeats.size() == 1; }));
  ASSERT_TRUE(fake.send_op(1));
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.heartbeats.size() == 2; }));
  EXPECT_EQ(fake.record().heartbeats[1], 1);
}

TEST_F(GatewayTest, ReconnectRequestClosesWith1012AndResumes) {
  auto session = open_session();
  ASSERT_TRUE(fake.send_op(7));
  ASSERT_TRUE(fake.wait_until(
      [](const DiscordRecord& r) { return has_code(r, 1012) && !r.resumes.empty(); }));
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.connections_live == 1; }));
  EXPECT_EQ(fake.record().identifies.size(), 1u);
  ASSERT_TRUE(fake.inject_message("5", "after", "9"));
  EXPECT_TRUE(inbox.wait_for(1));
}

// op 9's d: true keeps the session and resumes it, anything else identifies afresh; both after
// the pause and on the same connection.
struct InvalidSession {
  const char* name;
  const char* resumable;  // the JSON of d
  bool resumes;
};

void PrintTo(const InvalidSession& c, std::ostream* out) { *out << c.name; }

class InvalidSessions : public GatewayTest, public ::testing::WithParamInterface<InvalidSession> {};

TEST_P(InvalidSessions, ResumeOnlyWhenTheSessionMayBeResumed) {
  auto session = open_session();
  ASSERT_TRUE(fake.inject_message("5", "before", "9"));
  ASSERT_TRUE(inbox.wait_for(1));
  ASSERT_TRUE(fake.send_op(9, GetParam().resumable));
  ASSERT_TRUE(fake.wait_until(
      [](const DiscordRecord& r) { return r.identifies.size() + r.resumes.size() == 2; }));
  const auto r = fake.record();
  EXPECT_EQ(r.upgrades.size(), 1u);
  if (GetParam().resumes) {
    ASSERT_EQ(r.resumes.size(), 1u);
    const auto d = data_of(r.resumes[0]);
    EXPECT_EQ(d.at("token").as_string(), test_authorization);
    EXPECT_EQ(d.at("session_id").as_string(), "session-1");
    EXPECT_EQ(d.at("seq").as_int64(), 2);  // READY and the message
  } else {
    ASSERT_EQ(r.identifies.size(), 2u);
    EXPECT_EQ(data_of(r.identifies[1]).at("token").as_string(), test_authorization);
  }
  // Either way the session delivers again.
  ASSERT_TRUE(eventually([&] { return fake.inject_message("5", "after", "9"); }));
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.snapshot()[1].content, "after");
}

INSTANTIATE_TEST_SUITE_P(Op9, InvalidSessions,
                         ::testing::Values(InvalidSession{"Resumable", "true", true},
                                           InvalidSession{"NotResumable", "false", false},
                                           InvalidSession{"Null", "null", false},
                                           InvalidSession{"TextTrue", R"("true")", false}),
                         [](const ::testing::TestParamInfo<InvalidSession>& c) {
                           return std::string(c.param.name);
                         });

// Hello's heartbeat interval: whole milliseconds from 1 to ten minutes, or the open fails.
struct HelloInterval {
  const char* name;
  const char* data;  // Hello's d
  bool usable;
};

void PrintTo(const HelloInterval& c, std::ostream* out) { *out << c.name; }

class HelloIntervals : public GatewayTest, public ::testing::WithParamInterface<HelloInterval> {};

TEST_P(HelloIntervals, OnlyAWholeNumberOfMillisecondsUpToTenMinutesOpens) {
  fake.set_first_frame(std::string(R"({"op":10,"d":)") + GetParam().data + "}");
  auto session = make_session();
  const auto opened = testing::run(session->open());
  if (GetParam().usable) {
    // The interval was taken and identify sent. At 1 ms a loaded machine may miss five
    // acknowledgements before READY, which rightly ends that connection.
    EXPECT_TRUE(fake.wait_until([](const DiscordRecord& r) { return !r.identifies.empty(); }));
    if (!opened.ok()) {
      EXPECT_THAT(opened.error(), ::testing::Not(HasSubstr("no usable heartbeat interval")));
    }
    testing::run(session->close(1000));
  } else {
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error(), HasSubstr("Hello carries no usable heartbeat interval"));
    EXPECT_TRUE(fake.record().identifies.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hello, HelloIntervals,
    ::testing::Values(
        HelloInterval{"OneMillisecond", R"({"heartbeat_interval":1})", true},
        HelloInterval{"Usual", R"({"heartbeat_interval":41250})", true},
        HelloInterval{"TenMinutes", R"({"heartbeat_interval":600000})", true},
        HelloInterval{"Zero", R"({"heartbeat_interval":0})", false},
        HelloInterval{"Negative", R"({"heartbeat_interval":-41250})", false},
        HelloInterval{"TenMinutesAndOne", R"({"heartbeat_interval":600001})", false},
        HelloInterval{"TenToThe13", R"({"heartbeat_interval":10000000000000})", false},
        HelloInterval{"TwoToThe61", R"({"heartbeat_interval":2305843009213693952})", false},
        HelloInterval{"Int64Max", R"({"heartbeat_interval":9223372036854775807})", false},
        HelloInterval{"Uint64Max", R"({"heartbeat_interval":18446744073709551615})", false},
        HelloInterval{"Fractional", R"({"heartbeat_interval":41250.5})", false},
        HelloInterval{"Exponent", R"({"heartbeat_interval":1e300})", false},
        HelloInterval{"Text", R"({"heartbeat_interval":"41250"})", false},
        HelloInterval{"Null", R"({"heartbeat_interval":null})", false},
        HelloInterval{"Missing", R"({})", false}, HelloInterval{"NoData", "null", false}),
    [](const ::testing::TestParamInfo<HelloInterval>& c) { return std::string(c.param.name); });

// A gateway that upgrades and then holds back what the handshake needs: the whole road from the
// connect to READY or RESUMED has the handshake limit.
struct Withheld {
  const char* name;
  void (testing::FakeDiscord::*withhold)(bool);
  const char* missing;  // as the failure names it
};

void PrintTo(const Withheld& c, std::ostream* out) { *out << c.name; }

class HandshakeLimit : public GatewayTest, public ::testing::WithParamInterface<Withheld> {
 protected:
  static Timings limited() {
    Timings timings = fast_timings();
    timings.handshake_timeout = 300ms;
    return timings;
  }
  void withhold(bool on) { (fake.*GetParam().withhold)(on); }
  std::string failure() const {
    return std::string("the gateway sent no ") + GetParam().missing + " within 300 ms";
  }
};

TEST_P(HandshakeLimit, FirstOpenFailsOnceTheLimitPassed) {
  withhold(true);
  auto session = make_session(limited());
  const auto started = std::chrono::steady_clock::now();
  const auto opened = testing::run(session->open());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), failure());
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);  // bounded, not for ever
  EXPECT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.connections_live == 0; }));
}

TEST_P(HandshakeLimit, ReconnectMissingItFailsThatAttemptAndTheNextOneResumes) {
  auto session = open_session(limited());
  withhold(true);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(fake.drop_connection());
  // The first connection and the held-back one both ended.
  const bool attempt_ended =
      fake.wait_until([](const DiscordRecord& r) { return r.close_codes.size() >= 2; });
  withhold(false);
  const bool resumed = fake.wait_until(
      [](const DiscordRecord& r) { return r.upgrades.size() >= 3 && r.connections_live == 1; });
  const bool delivers = resumed &&
                        eventually([&] { return fake.inject_message("5", "after", "9"); }) &&
                        inbox.wait_for(1);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(attempt_ended);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(delivers);
  EXPECT_THAT(diagnostics, HasSubstr("reconnecting failed: " + failure()));
  const auto r = fake.record();
  EXPECT_GE(r.upgrade_times[2] - r.upgrade_times[1], 300ms);  // the limit, then the back-off
  EXPECT_EQ(r.identifies.size(), 1u);                         // the session was kept
  EXPECT_FALSE(r.resumes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, HandshakeLimit,
    ::testing::Values(
        Withheld{"SilentAfterUpgrade", &testing::FakeDiscord::set_silent_after_upgrade, "Hello"},
        Withheld{"ReadyWithheld", &testing::FakeDiscord::set_withhold_ready, "READY or RESUMED"}),
    [](const ::testing::TestParamInfo<Withheld>& c) { return std::string(c.param.name); });

TEST_F(GatewayTest, DroppedConnectionResumesAndReplaysTheMissedEvent) {
  auto session = open_session();
  ASSERT_TRUE(fake.inject_message("5", "before", "9"));
  ASSERT_TRUE(inbox.wait_for(1));
  ASSERT_TRUE(fake.lose_message("5", "lost in the drop", "9"));
  ASSERT_TRUE(fake.drop_connection());
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.snapshot()[1].content, "lost in the drop");
  const auto r = fake.record();
  ASSERT_EQ(r.resumes.size(), 1u);
  EXPECT_EQ(data_of(r.resumes[0]).at("seq").as_int64(), 2);  // READY and the first message
  EXPECT_EQ(r.identifies.size(), 1u);
}

TEST_F(GatewayTest, FailingGatewayIsRetriedWithDoublingWaits) {
  auto session = open_session();
  fake.fail_connections(3);
  ASSERT_TRUE(fake.drop_connection());
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return !r.resumes.empty(); }));
  const auto r = fake.record();
  ASSERT_EQ(r.upgrade_times.size(), 5u);  // the first, three failures, the resumed one
  // first retry at once, then 50, 100, 200 ms (lower bounds only: timers never fire early)
  EXPECT_GE(r.upgrade_times[3] - r.upgrade_times[2], 50ms);
  EXPECT_GE(r.upgrade_times[4] - r.upgrade_times[3], 100ms);
  EXPECT_LT(r.upgrade_times[2] - r.upgrade_times[1], r.upgrade_times[4] - r.upgrade_times[3]);
  EXPECT_EQ(r.gateway_fetches, 1u);  // the handshakes themselves succeeded: the address is kept
}

TEST_F(GatewayTest, BackoffStopsAtTheLongestWait) {
  Timings timings = fast_timings();
  timings.first_reconnect_wait = 40ms;
  timings.longest_reconnect_wait = 80ms;
  auto session = open_session(timings);
  fake.fail_connections(5);
  ASSERT_TRUE(fake.drop_connection());
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return !r.resumes.empty(); }));
  const auto r = fake.record();
  ASSERT_EQ(r.upgrade_times.size(), 7u);
  // 40, 80, 80, 80: the waits after the cap stay well under a further doubling (320 ms)
  EXPECT_LT(r.upgrade_times[6] - r.upgrade_times[5], 300ms);
  EXPECT_GE(r.upgrade_times[6] - r.upgrade_times[5], 80ms);
}

TEST_F(GatewayTest, MovedGatewayIsFetchedAgainAfterAFailedHandshake) {
  auto second = std::make_unique<testing::FakeDiscord>();
  auto first = std::make_unique<testing::FakeDiscord>();
  const std::string first_url = "wss://127.0.0.1:" + std::to_string(first->port());
  const std::string second_url = "wss://127.0.0.1:" + std::to_string(second->port());
  std::atomic<int> fetches{0};
  GatewayConfig config;
  config.authorization = test_authorization;
  config.timings = fast_timings();
  config.fetch_address = [&]() -> util::loop::Task<Result<std::string>> {
    co_return ++fetches == 1 ? first_url : second_url;
  };
  config.on_dispatch = [&](EventType type, const util::json::Document&) {
    if (type == EventType::message_create) inbox.add(Message{});
  };
  Gateway gateway(testing::test_executor(), config);
  ASSERT_TRUE(testing::run(gateway.open()).ok());
  first.reset();  // the old address now refuses connections
  ASSERT_TRUE(second->wait_until([](const DiscordRecord& r) { return !r.identifies.empty(); }));
  EXPECT_EQ(fetches.load(), 2);
  // The new gateway does not know the session, so the resume was refused and the bot identified.
  const auto r = second->record();
  EXPECT_EQ(r.resumes.size(), 1u);
  ASSERT_TRUE(second->inject_message("1", "x", "2"));
  EXPECT_TRUE(inbox.wait_for(1));
  testing::run(gateway.close(1000));
}

// The address fetch counts within the same limit: a REST answer that never comes cannot hold the
// start for longer.
TEST(GatewayHandshake, ASilentAddressFetchFailsTheOpenAtTheHandshakeLimit) {
  // OpenSSL starts on this thread before the loop's, as in the bot, so that it is cleaned up
  // after the loop's thread has ended.
  testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", testing::test_ca().ca_file.string());
  GatewayConfig config;
  config.authorization = test_authorization;
  config.timings = fast_timings();
  config.timings.handshake_timeout = 300ms;
  config.fetch_address = []() -> util::loop::Task<Result<std::string>> {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, 3s);
    co_await never.async_wait(util::loop::use_tuple);
    co_return std::string("wss://127.0.0.1:1");
  };
  Gateway gateway(testing::test_executor(), config);
  const auto started = std::chrono::steady_clock::now();
  const auto opened = testing::run(gateway.open());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "no gateway address within 300 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST(GatewayHandshake, SilentServerFailsTheOpenAtTheHandshakeLimit) {
  testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", testing::test_ca().ca_file.string())
      .unset("HTTPS_PROXY")
      .unset("https_proxy");
  // A listening socket completes TCP connections without ever answering the TLS hello.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  GatewayConfig config;
  config.authorization = test_authorization;
  config.timings = fast_timings();
  config.timings.handshake_timeout = 300ms;
  config.fetch_address = [&]() -> util::loop::Task<Result<std::string>> { co_return url; };
  Gateway gateway(testing::test_executor(), config);
  const auto started = std::chrono::steady_clock::now();
  const auto opened = testing::run(gateway.open());
  EXPECT_FALSE(opened.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A reconnect loop that an exception ended would leave the bot deaf for ever: the owner hears of
// it (the bot then ends the process, for its supervisor to restart), and the reason is reported.
TEST_F(GatewayTest, ExceptionEndingTheSupervisionEndsTheSession) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [&] {
    GatewayConfig config = direct_gateway_config();
    config.on_end = [](const SessionEnd& end) {
      if (end.close_code == 0) std::_Exit(EXIT_FAILURE);
    };
    config.on_dispatch = [](EventType type, const util::json::Document&) {
      if (type == EventType::message_create) throw std::runtime_error("a broken dispatch");
    };
    Gateway gateway(testing::test_executor(), config);
    if (!testing::run(gateway.open()).ok() || !fake.inject_message("5", "boom", "9")) std::exit(0);
    // The process should end long before this deadline.
    std::this_thread::sleep_for(10s);
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(EXIT_FAILURE),
              "gateway supervision: a broken dispatch");
}

TEST_F(GatewayTest, CloseSendsTheCodeAndTheGatewayForgetsTheSession) {
  auto session = open_session();
  const auto started = std::chrono::steady_clock::now();
  testing::run(session->close(1000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return has_code(r, 1000); }));
  EXPECT_EQ(fake.record().connections_live, 0u);
}

// A gateway that reads the login and then nothing more: its receive buffer is small, and the
// session it is asked to resume (a megabyte) comes back in every resume. Its invalid sessions make
// the bot send the resume again and again, until the bot's writer stalls on one before RESUMED
// lets the open return. Each connection is held open, unread, until the gateway ends.
class StalledReader {
 public:
  static inline const std::string session_id = std::string(1 << 20, 's');

  StalledReader() : acceptor_(io_) {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    tls_.use_certificate_chain(asio::buffer(testing::test_ca().server_certificate_pem));
    tls_.use_private_key(asio::buffer(testing::test_ca().server_key_pem), asio::ssl::context::pem);
    server_ = std::thread([this] { serve(); });
  }
  ~StalledReader() {
    done_ = true;
    server_.join();
  }
  std::string url() const {
    return "wss://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::size_t connections() const { return connections_; }

 private:
  using Stream =
      boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

  void serve() {
    std::vector<std::unique_ptr<Stream>> held;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done_ && std::chrono::steady_clock::now() < until) {
      pollfd ready{acceptor_.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      auto peer = std::make_unique<Stream>(io_, tls_);
      boost::system::error_code error;
      acceptor_.accept(boost::beast::get_lowest_layer(*peer), error);
      if (error) continue;
      ++connections_;
      greet(*peer);
      held.push_back(std::move(peer));
    }
  }

  static void greet(Stream& peer) {
    boost::system::error_code error;
    const auto send = [&](const std::string& text) {
      if (!error) peer.write(boost::asio::buffer(text), error);
    };
    peer.next_layer().handshake(boost::asio::ssl::stream_base::server, error);
    if (!error) peer.accept(error);
    send(R"({"op":10,"d":{"heartbeat_interval":60000}})");
    boost::beast::flat_buffer login;
    if (!error) peer.read(login, error);
    for (int i = 0; i < 8; ++i) send(R"({"op":9,"d":true})");
    send(R"({"op":0,"s":2,"t":"RESUMED","d":{}})");
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> done_{false};
  std::thread server_;
};

// A frame stuck in a full send buffer: alone it times out and the bot reconnects; a suspend waits
// for it (no close frame can follow it) and still returns the session within its bounds; a
// destroyed gateway cuts it and calls back no more.
enum class WhileStalled { nothing, suspend, destroy };

std::string stalled_case_name(WhileStalled c) {
  switch (c) {
    case WhileStalled::nothing: return "AloneReconnects";
    case WhileStalled::suspend: return "SuspendReturns";
    case WhileStalled::destroy: return "DestroyCuts";
  }
  return "";
}

class StalledWrites : public ::testing::TestWithParam<WhileStalled> {};

TEST_P(StalledWrites, EndWithinTheWriteTimeout) {
  testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", testing::test_ca().ca_file.string())
      .unset("HTTPS_PROXY")
      .unset("https_proxy");
  StalledReader stalled;
  std::atomic<int> dispatches{0};
  GatewayConfig config;
  config.authorization = test_authorization;
  config.timings = fast_timings();
  config.timings.write_timeout = 300ms;
  config.fetch_address = [url = stalled.url()]() -> util::loop::Task<Result<std::string>> {
    co_return url;
  };
  // Nine resumes of a megabyte outgrow a send buffer (at most 4 MiB under Linux's default
  // tcp_wmem); the pauses let it fill before RESUMED.
  config.timings.invalid_session_pause_min = 20ms;
  config.timings.invalid_session_pause_max = 20ms;
  config.resume = GatewaySession{StalledReader::session_id, 1, ""};
  config.on_dispatch = [&](EventType, const util::json::Document&) { ++dispatches; };
  auto gateway = std::make_unique<Gateway>(testing::test_executor(), config);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(testing::run(gateway->open()).ok());
  const auto started = std::chrono::steady_clock::now();
  switch (GetParam()) {
    case WhileStalled::nothing:
      EXPECT_TRUE(eventually([&] { return stalled.connections() == 2; }));
      break;
    case WhileStalled::suspend: {
      const auto session = testing::run(gateway->suspend(1000));
      ASSERT_TRUE(session.has_value());
      EXPECT_EQ(session->session_id, StalledReader::session_id);
      break;
    }
    case WhileStalled::destroy: gateway.reset(); break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const int seen = dispatches;
  // The loop goes on; nothing is handed on from a destroyed or suspended gateway.
  testing::run([]() -> util::loop::Task<bool> { co_return true; }());
  EXPECT_EQ(dispatches, seen);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  if (GetParam() == WhileStalled::nothing)
    EXPECT_THAT(diagnostics, HasSubstr("writing to the gateway timed out; reconnecting"));
  else
    EXPECT_THAT(diagnostics, Not(HasSubstr("reconnecting")));
}

INSTANTIATE_TEST_SUITE_P(Gateway, StalledWrites,
                         ::testing::Values(WhileStalled::nothing, WhileStalled::suspend,
                                           WhileStalled::destroy),
                         [](const ::testing::TestParamInfo<WhileStalled>& c) {
                           return stalled_case_name(c.param);
                         });

}  // namespace
}  // namespace marzipan::discord
