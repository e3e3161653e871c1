// API v10 beside the default v6: identify's fields, the resume address, the final close codes and
// the units of the rate-limit waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <ostream>

#include "discord/fixture.hpp"
#include "discord/gateway.hpp"
#include "discord/rest.hpp"
#include "support/test_loop.hpp"

namespace marzipan::discord {
namespace {

using testing::DiscordRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Identify, FieldsAndOrderByVersionAndShard) {
  struct Case {
    ApiVersion version;
    std::optional<Shard> shard;
    std::vector<std::string> keys;
    std::vector<std::string> properties;
  };
  const std::vector<std::string> v6_properties = {"$os", "$browser", "$device", "$referer",
                                                  "$referring_domain"};
  const std::vector<std::string> v10_properties = {"os", "browser", "device"};
  const std::vector<Case> cases = {
      {ApiVersion::v6,
       std::nullopt,
       {"token", "properties", "large_threshold", "compress"},
       v6_properties},
      {ApiVersion::v6,
       Shard{3, 16},
       {"token", "properties", "large_threshold", "compress", "shard"},
       v6_properties},
      {ApiVersion::v10,
       std::nullopt,
       {"token", "properties", "large_threshold", "compress", "intents"},
       v10_properties},
      {ApiVersion::v10,
       Shard{0, 2},
       {"token", "properties", "large_threshold", "compress", "shard", "intents"},
       v10_properties},
  };
  for (const auto& c : cases) {
    const auto d = data_of(identify_payload("Bot t", c.version, c.shard));
    EXPECT_EQ(keys_of(d), c.keys) << number(c.version);
    EXPECT_EQ(keys_of(d.at("properties").as_object()), c.properties) << number(c.version);
    if (c.version == ApiVersion::v10) {
      EXPECT_EQ(d.at("intents").as_int64(), 1 | 512 | 4096 | 32768);
    }
    if (c.shard) {
      EXPECT_EQ(d.at("shard"), boost::json::parse("[" + std::to_string(c.shard->id) + "," +
                                                  std::to_string(c.shard->count) + "]"));
    }
  }
}

TEST(GatewayAddress, QueryFollowsTheVersionAndOnlyVisibleAsciiIsUsable) {
  EXPECT_EQ(parse_gateway_address("wss://gateway.discord.gg", ApiVersion::v10).value().target,
            "/?v=10&encoding=json");
  EXPECT_EQ(parse_gateway_address("wss://gateway.discord.gg").value().target,
            "/?v=6&encoding=json");
  // A stream compression is asked for in the query, and identify then asks for no payload
  // compression: Discord never combines the two.
  EXPECT_EQ(
      parse_gateway_address("wss://gateway.discord.gg/", ApiVersion::v10, Compression::zstd_stream)
          .value()
          .target,
      "/?v=10&encoding=json&compress=zstd-stream");
  EXPECT_EQ(
      parse_gateway_address("wss://gateway.discord.gg", ApiVersion::v6, Compression::zlib_stream)
          .value()
          .target,
      "/?v=6&encoding=json&compress=zlib-stream");
  EXPECT_TRUE(data_of(identify_payload("Bot t", ApiVersion::v6)).at("compress").as_bool());
  // A bot of application and mention commands asks for no privileged intent.
  EXPECT_EQ(data_of(identify_payload("Bot t", ApiVersion::v10, std::nullopt, Compression::payload,
                                     command_bot_intents))
                .at("intents")
                .as_int64(),
            4609);
  EXPECT_FALSE(
      data_of(identify_payload("Bot t", ApiVersion::v10, std::nullopt, Compression::zlib_stream))
          .at("compress")
          .as_bool());
  const std::vector<std::string> bad_ones = {"wss://a b", "wss://host/\r\nX-Evil: 1",
                                             std::string("wss://h\0x", 9), "wss://h\x7f",
                                             "wss://h\xC3\xA9"};
  for (const auto& bad : bad_ones) {
    EXPECT_FALSE(parse_gateway_address(bad, ApiVersion::v10).ok()) << bad;
  }
}

TEST(CloseCodes, OnlyTheDocumentedFinalOnesUnderV10) {
  for (const int code : {4004, 4010, 4011, 4012, 4013, 4014}) {
    EXPECT_TRUE(is_final_close_code(code, ApiVersion::v10)) << code;
    EXPECT_FALSE(is_final_close_code(code, ApiVersion::v6)) << code;
  }
  for (const int code : {1000, 1001, 1006, 4000, 4003, 4007, 4008, 4009, 4015, 0})
    EXPECT_FALSE(is_final_close_code(code, ApiVersion::v10)) << code;
  EXPECT_EQ(close_code_meaning(4014), "disallowed intents");
  EXPECT_EQ(close_code_meaning(4004), "authentication failed");
  EXPECT_EQ(close_code_meaning(1234), "");
}

TEST_F(GatewayTest, V10LoginCarriesTheIntentsAndUsesV10Everywhere) {
  auto session = open_session(fast_timings(), endpoints(ApiVersion::v10));
  const auto r = fake.record();
  ASSERT_EQ(r.upgrades.size(), 1u);
  EXPECT_EQ(r.upgrades[0].target, "/?v=10&encoding=json");
  EXPECT_EQ(r.gateway_fetches, 1u);  // unsharded: plain gateway
  ASSERT_EQ(r.identifies.size(), 1u);
  // Guilds, guild messages, direct messages and message content.
  EXPECT_EQ(data_of(r.identifies[0]).at("intents").as_int64(), 1 | 512 | 4096 | 32768);
  EXPECT_FALSE(data_of(r.identifies[0]).contains("shard"));
}

TEST_F(GatewayTest, V10WithoutPermissionForMessageContentFailsTheOpenNamingTheCode) {
  fake.set_message_content_allowed(false);
  auto session = make_session(fast_timings(), endpoints(ApiVersion::v10));
  const auto opened = testing::run(session->open());
  ASSERT_FALSE(opened.ok());
  EXPECT_THAT(opened.error(), HasSubstr("4014 (disallowed intents)"));
}

TEST_F(GatewayTest, V10ResumesThroughTheResumeAddressOfReady) {
  auto session = open_session(fast_timings(), endpoints(ApiVersion::v10));
  ASSERT_TRUE(fake.inject_message("5", "before", "9"));
  ASSERT_TRUE(inbox.wait_for(1));
  ASSERT_TRUE(fake.drop_connection());
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return !r.resumes.empty(); }));
  const auto r = fake.record();
  ASSERT_EQ(r.upgrades.size(), 2u);
  EXPECT_EQ(r.upgrades[1].target, "/resume/?v=10&encoding=json");
  EXPECT_EQ(data_of(r.resumes[0]).at("seq").as_int64(), 2);
  EXPECT_EQ(r.gateway_fetches, 1u);
  ASSERT_TRUE(eventually([&] { return fake.inject_message("5", "after", "9"); }));
  EXPECT_TRUE(inbox.wait_for(2));
}

// Under v10 a heartbeat whose ack never came ends the connection at the next one, and the resume
// keeps the session.
TEST_F(GatewayTest, V10ZombieConnectionIsClosedAtTheNextHeartbeatAndResumed) {
  fake.set_heartbeat_interval(200ms);
  auto session = open_session(fast_timings(), endpoints(ApiVersion::v10));
  ASSERT_TRUE(fake.inject_message("5", "before", "9"));
  ASSERT_TRUE(inbox.wait_for(1));
  const auto heartbeats_before = fake.record().heartbeats.size();
  fake.set_withhold_acks(true);
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) {
    return std::find(r.close_codes.begin(), r.close_codes.end(), 4000) != r.close_codes.end();
  }));
  fake.set_withhold_acks(false);
  // One heartbeat goes unacknowledged and the next interval ends the connection (one more when
  // the ack withheld first was already on its way); v6 would wait five intervals.
  EXPECT_LE(fake.record().heartbeats.size(), heartbeats_before + 2);
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return !r.resumes.empty(); }));
  const auto r = fake.record();
  EXPECT_EQ(r.identifies.size(), 1u);
  EXPECT_EQ(data_of(r.resumes[0]).at("session_id").as_string(), "session-1");
  ASSERT_TRUE(eventually([&] { return fake.inject_message("5", "after", "9"); }));
  EXPECT_TRUE(inbox.wait_for(2));
}

// A resume_gateway_url that is no usable wss address is ignored: the resume goes to the gateway.
struct HostileResumeAddress {
  const char* name;
  std::string json;
};

void PrintTo(const HostileResumeAddress& c, std::ostream* out) { *out << c.name; }

class HostileResumeAddresses : public GatewayTest,
                               public ::testing::WithParamInterface<HostileResumeAddress> {};

TEST_P(HostileResumeAddresses, ResumeGoesToTheGatewayAddress) {
  fake.set_resume_gateway_url(GetParam().json);
  auto session = open_session(fast_timings(), endpoints(ApiVersion::v10));
  ASSERT_TRUE(fake.drop_connection());
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return !r.resumes.empty(); }));
  EXPECT_EQ(fake.record().upgrades.at(1).target, "/?v=10&encoding=json");
}

INSTANTIATE_TEST_SUITE_P(
    Ready, HostileResumeAddresses,
    ::testing::Values(HostileResumeAddress{"Https", R"("https://127.0.0.1:1")"},
                      HostileResumeAddress{"HeaderInjection", R"("wss://127.0.0.1/\r\nX-Evil: 1")"},
                      HostileResumeAddress{"Number", "443"}, HostileResumeAddress{"Null", "null"},
                      HostileResumeAddress{"Empty", R"("")"},
                      HostileResumeAddress{"TooLong",
                                           "\"wss://127.0.0.1/" + std::string(600, 'a') + "\""}),
    [](const ::testing::TestParamInfo<HostileResumeAddress>& c) {
      return std::string(c.param.name);
    });

// A close code from the gateway: under v10 the final ones end the session, every other code (and
// every code under v6) is followed by a reconnect, which under v10 identifies anew after the
// codes that end the session.
struct GatewayClose {
  const char* name;
  int code;
  ApiVersion version;
  bool final;
  bool identifies_anew = false;  // after a reconnect, rather than resuming
};

void PrintTo(const GatewayClose& c, std::ostream* out) { *out << c.name; }

class GatewayCloses : public GatewayTest, public ::testing::WithParamInterface<GatewayClose> {};

TEST_P(GatewayCloses, FinalOnesEndUnderV10AndOthersReconnect) {
  const auto& c = GetParam();
  std::atomic<int> final_code{0};
  GatewayConfig config = direct_gateway_config();
  config.api_version = c.version;
  config.on_end = [&](const SessionEnd& end) { final_code = end.close_code; };
  Gateway gateway(testing::test_executor(), config);
  ASSERT_TRUE(testing::run(gateway.open()).ok());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(fake.close_connection(c.code));
  if (c.final) {
    EXPECT_TRUE(eventually([&] { return final_code == c.code; }));
  } else if (c.identifies_anew) {
    EXPECT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.identifies.size() == 2; }));
    EXPECT_TRUE(fake.record().resumes.empty());
  } else {
    EXPECT_TRUE(fake.wait_until([](const DiscordRecord& r) { return !r.resumes.empty(); }));
  }
  const auto diagnostics = ::testing::internal::GetCapturedStderr();
  if (!c.final) {
    EXPECT_EQ(final_code.load(), 0);
    EXPECT_THAT(diagnostics,
                HasSubstr("gateway: connection lost: the gateway closed the connection "
                          "with " +
                          std::to_string(c.code) + " (" + std::string(close_code_meaning(c.code)) +
                          "); reconnecting at once"));
  } else {
    EXPECT_EQ(fake.record().upgrades.size(), 1u) << "no reconnect after a final close";
  }
  testing::run(gateway.close(1000));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, GatewayCloses,
    ::testing::Values(
        GatewayClose{"V10AuthenticationFailed", 4004, ApiVersion::v10, true},
        GatewayClose{"V10InvalidShard", 4010, ApiVersion::v10, true},
        GatewayClose{"V10ShardingRequired", 4011, ApiVersion::v10, true},
        GatewayClose{"V10InvalidApiVersion", 4012, ApiVersion::v10, true},
        GatewayClose{"V10InvalidIntents", 4013, ApiVersion::v10, true},
        GatewayClose{"V10DisallowedIntents", 4014, ApiVersion::v10, true},
        GatewayClose{"V10UnknownErrorReconnects", 4000, ApiVersion::v10, false},
        GatewayClose{"V10SessionTimedOutIdentifiesAnew", 4009, ApiVersion::v10, false, true},
        GatewayClose{"V10InvalidSeqIdentifiesAnew", 4007, ApiVersion::v10, false, true},
        GatewayClose{"V6SessionTimedOutResumes", 4009, ApiVersion::v6, false},
        GatewayClose{"V6AuthenticationFailedReconnects", 4004, ApiVersion::v6, false},
        GatewayClose{"V6DisallowedIntentsReconnects", 4014, ApiVersion::v6, false}),
    [](const ::testing::TestParamInfo<GatewayClose>& c) { return std::string(c.param.name); });

class RestV10 : public ::testing::Test {
 protected:
  void SetUp() override { fake.aim_direct(env); }
  std::string base() const {
    return "https://127.0.0.1:" + std::to_string(fake.port()) + "/api/v10/";
  }
  testing::ScopedEnv env;
  testing::FakeDiscord fake;
};

TEST_F(RestV10, RetryAfterIsInSecondsWithAFraction) {
  using testing::HttpReply;
  fake.push_post_reply(testing::rate_limited_reply(250ms, 10));  // "0.250" in body and header
  HttpReply header_only = testing::rate_limited_reply(300ms, 10);
  header_only.body = R"({"message": "You are being rate limited.", "global": false})";
  fake.push_post_reply(header_only);
  Rest rest(testing::test_executor(), test_authorization, base(), fast_timings(), ApiVersion::v10);
  rest.post_message("1", "patient", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 3; }));
  const auto r = fake.record();
  EXPECT_EQ(r.posts[0].target, "/api/v10/channels/1/messages");
  EXPECT_GE(r.post_times[1] - r.post_times[0], 250ms);
  EXPECT_LT(r.post_times[1] - r.post_times[0], 200s) << "read as milliseconds";
  EXPECT_GE(r.post_times[2] - r.post_times[1], 300ms);
}

TEST_F(RestV10, ResetAfterIsPreferredToTheEpochReset) {
  fake.push_post_reply(testing::HttpReply{200,
                                          {{"X-RateLimit-Remaining", "0"},
                                           {"X-RateLimit-Reset", "99999999999"},
                                           {"X-RateLimit-Reset-After", "0.2"}},
                                          R"({"id": "1"})"});
  Rest rest(testing::test_executor(), test_authorization, base(), fast_timings(), ApiVersion::v10);
  rest.post_message("1", "a", "");
  rest.post_message("1", "b", "");
  ASSERT_TRUE(fake.wait_until([](const DiscordRecord& r) { return r.posts_answered == 2; }));
  const auto r = fake.record();
  EXPECT_GE(r.post_times[1] - r.post_times[0], 200ms + 250ms);
}

}  // namespace
}  // namespace marzipan::discord
