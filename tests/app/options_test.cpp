#include "app/options.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace marzipan::app {
namespace {

Result<Options> read_from(const std::map<std::string, std::string>& environment) {
  return read_options([&](const char* name) -> const char* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

TEST(ReadOptions, NothingSetKeepsTheBotAsItIs) {
  for (const auto& environment :
       {std::map<std::string, std::string>{},
        {{"MARZIPAN_DISCORD_API", ""}, {"MARZIPAN_SHARD", ""}, {"MARZIPAN_METRICS_ADDR", ""}}}) {
    auto read = read_from(environment);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read.value().discord_api, discord::ApiVersion::v6);
    EXPECT_FALSE(read.value().shard);
    EXPECT_EQ(read.value().discord_rest, "");
    EXPECT_FALSE(read.value().metrics_address);
    EXPECT_EQ(read.value().gateway_compression, discord::Compression::payload);
    EXPECT_EQ(read.value().commands, CommandMode::prefix);
    EXPECT_FALSE(read.value().interactions_address);
    EXPECT_EQ(read.value().interactions_path, "/interactions");
    EXPECT_TRUE(read.value().gateway);
    EXPECT_EQ(read.value().state_dir, "");
    EXPECT_EQ(read.value().stop_grace, std::chrono::seconds(10));
    EXPECT_EQ(read.value().resume_within, std::chrono::minutes(5));
    EXPECT_EQ(read.value().age_restricted, AgeRestricted::channels);
    EXPECT_EQ(read.value().log_level, LogLevel::error);
  }
}

TEST(ReadOptions, TakesEachLogLevel) {
  for (const auto& [text, level] :
       {std::pair{"error", LogLevel::error}, std::pair{"warning", LogLevel::warning},
        std::pair{"info", LogLevel::info}}) {
    auto read = read_from({{"MARZIPAN_LOG_LEVEL", text}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read.value().log_level, level) << text;
  }
}

TEST(ReadOptions, TakesTheIdentifyReserve) {
  EXPECT_EQ(read_from({}).value().identify_reserve, 10);
  for (const auto& [text, reserve] : {std::pair{"0", 0}, std::pair{"1000", 1000}}) {
    auto read = read_from({{"MARZIPAN_IDENTIFY_RESERVE", text}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read.value().identify_reserve, reserve) << text;
  }
}

TEST(ReadOptions, TakesTheStopAndResumeSettings) {
  auto read = read_from({{"MARZIPAN_STATE_DIR", "/var/lib/marzipan/state"},
                         {"MARZIPAN_STOP_GRACE", "0s"},
                         {"MARZIPAN_RESUME_WITHIN", "2h"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value().state_dir, "/var/lib/marzipan/state");
  EXPECT_EQ(read.value().stop_grace, std::chrono::seconds(0));
  EXPECT_EQ(read.value().resume_within, std::chrono::hours(2));
  read = read_from({{"MARZIPAN_STOP_GRACE", "168h"}, {"MARZIPAN_RESUME_WITHIN", "90s"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value().stop_grace, std::chrono::hours(168));
  EXPECT_EQ(read.value().resume_within, std::chrono::seconds(90));
}

// A bare 0 is zero, as Go and Kubernetes read durations; every other number still needs its unit.
TEST(ReadOptions, ABareZeroIsAZeroDuration) {
  auto read = read_from({{"MARZIPAN_STOP_GRACE", "0"}, {"MARZIPAN_CACHE_STALE_IF_ERROR", "0"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value().stop_grace, std::chrono::seconds(0));
  EXPECT_EQ(read.value().cache_stale_if_error, std::chrono::seconds(0));
}

TEST(ReadOptions, TakesWellFormedSettings) {
  auto read = read_from({{"MARZIPAN_DISCORD_API", "10"},
                         {"MARZIPAN_SHARD", "3/16"},
                         {"MARZIPAN_DISCORD_REST", "https://Proxy.internal:8443/api/v10"},
                         {"MARZIPAN_METRICS_ADDR", "[::1]:9464"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value().discord_api, discord::ApiVersion::v10);
  ASSERT_TRUE(read.value().shard);
  EXPECT_EQ(read.value().shard->id, 3);
  EXPECT_EQ(read.value().shard->count, 16);
  EXPECT_EQ(read.value().discord_rest, "https://Proxy.internal:8443/api/v10/");
  ASSERT_TRUE(read.value().metrics_address);
  EXPECT_EQ(read.value().metrics_address->host, "::1");
  EXPECT_EQ(read.value().metrics_address->port, 9464);

  for (const auto& [name, version, compression] :
       {std::tuple{"payload", "6", discord::Compression::payload},
        std::tuple{"zlib-stream", "6", discord::Compression::zlib_stream},
        std::tuple{"zstd-stream", "10", discord::Compression::zstd_stream}}) {
    read = read_from({{"MARZIPAN_GATEWAY_COMPRESSION", name}, {"MARZIPAN_DISCORD_API", version}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read.value().gateway_compression, compression) << name;
  }

  for (const auto& [name, mode] :
       {std::pair{"prefix", CommandMode::prefix}, std::pair{"slash", CommandMode::slash},
        std::pair{"both", CommandMode::both}}) {
    read = read_from({{"MARZIPAN_COMMANDS", name}, {"MARZIPAN_DISCORD_API", "10"}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read.value().commands, mode) << name;
  }

  for (const char* mode : {"slash", "both"}) {
    read = read_from({{"MARZIPAN_DISCORD_API", "10"},
                      {"MARZIPAN_COMMANDS", mode},
                      {"MARZIPAN_INTERACTIONS_ADDR", "[::]:8080"},
                      {"MARZIPAN_METRICS_ADDR", "[::]:8080"},
                      {"MARZIPAN_INTERACTIONS_PATH", "/discord/interactions-1"},
                      {"MARZIPAN_GATEWAY", "off"}});
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read.value().interactions_address);
    EXPECT_EQ(read.value().interactions_address->host, "::");
    EXPECT_EQ(read.value().interactions_address->port, 8080);
    EXPECT_EQ(read.value().interactions_address, read.value().metrics_address);
    EXPECT_EQ(read.value().interactions_path, "/discord/interactions-1");
    EXPECT_FALSE(read.value().gateway);
  }
  read = read_from({{"MARZIPAN_GATEWAY", "on"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read.value().gateway);

  for (const auto& [name, where] : {std::pair{"channels", AgeRestricted::channels},
                                    std::pair{"nowhere", AgeRestricted::nowhere}}) {
    read = read_from({{"MARZIPAN_AGE_RESTRICTED", name}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read.value().age_restricted, where) << name;
  }

  read = read_from({{"MARZIPAN_SHARD", "0/1"}, {"MARZIPAN_METRICS_ADDR", "127.0.0.1:0"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value().shard->count, 1);
  EXPECT_EQ(read.value().metrics_address->port, 0);
}

TEST(ReadOptions, TakesTheSharedCacheSettings) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* password;
    long database;
  };
  for (const auto& c :
       {Case{"redis://redis:6379", false, "redis", "6379", "", 0},
        Case{"redis://cache.internal", false, "cache.internal", "6379", "", 0},
        Case{"REDISS://:s%40cret@10.0.0.5:6380/3", true, "10.0.0.5", "6380", "s@cret", 3},
        Case{"redis://[::1]:7000/", false, "::1", "7000", "", 0}}) {
    auto read = read_from({{"MARZIPAN_CACHE_URL", c.url}});
    ASSERT_TRUE(read) << c.url << ": " << read.error();
    ASSERT_TRUE(read.value().cache_url) << c.url;
    const net::RedisEndpoint& endpoint = *read.value().cache_url;
    EXPECT_EQ(endpoint.tls, c.tls) << c.url;
    EXPECT_EQ(endpoint.host, c.host) << c.url;
    EXPECT_EQ(endpoint.port, c.port) << c.url;
    EXPECT_EQ(endpoint.password, c.password) << c.url;
    EXPECT_EQ(endpoint.database, c.database) << c.url;
  }
  auto read =
      read_from({{"MARZIPAN_CACHE_PREFIX", "fleet-2:"}, {"MARZIPAN_CACHE_STALE_IF_ERROR", "90m"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read.value().cache_url);
  EXPECT_EQ(read.value().cache_prefix, "fleet-2:");
  EXPECT_EQ(read.value().cache_stale_if_error, std::chrono::minutes(90));
  read = read_from({});
  EXPECT_EQ(read.value().cache_prefix, "marzipan:");
  EXPECT_EQ(read.value().cache_stale_if_error, std::chrono::seconds(0));
}

TEST(ReadOptions, ARefusedCacheAddressNeverShowsItsPassword) {
  auto read = read_from({{"MARZIPAN_CACHE_URL", "redis://:hunter2@redis:6379/db"}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().find("hunter2"), std::string::npos) << read.error();
  EXPECT_NE(read.error().find("redis://***@redis:6379/db"), std::string::npos) << read.error();
}

struct Malformed {
  const char* name;
  const char* variable;
  const char* value;
};
void PrintTo(const Malformed& c, std::ostream* out) { *out << c.name; }

class MalformedSetting : public testing::TestWithParam<Malformed> {};

TEST(ReadOptions, ARefusedRestAddressNeverShowsItsPassword) {
  auto read = read_from({{"MARZIPAN_DISCORD_REST", "https://bot:hunter2@proxy.internal/api/"}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().find("hunter2"), std::string::npos) << read.error();
  EXPECT_NE(read.error().find("https://***@proxy.internal/api/"), std::string::npos)
      << read.error();
}

TEST_P(MalformedSetting, FailsWithOneLineNamingTheVariable) {
  const Malformed& c = GetParam();
  // The interactions settings are read under API v10 with slash commands, so only the variable
  // itself can be at fault.
  const std::string_view variable = c.variable;
  const bool needs_slash =
      (variable.starts_with("MARZIPAN_INTERACTIONS") || variable == "MARZIPAN_GATEWAY") &&
      !std::string_view(c.name).ends_with("UnderPrefix");
  std::map<std::string, std::string> environment;
  if (needs_slash) environment = {{"MARZIPAN_DISCORD_API", "10"}, {"MARZIPAN_COMMANDS", "slash"}};
  environment[c.variable] = c.value;
  auto read = read_from(environment);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with(std::string(c.variable) + " must be")) << read.error();
  EXPECT_EQ(read.error().find('\n'), std::string::npos) << read.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedSetting,
    testing::Values(
        Malformed{"ApiSeven", "MARZIPAN_DISCORD_API", "7"},
        Malformed{"ApiWithSpace", "MARZIPAN_DISCORD_API", " 10"},
        Malformed{"ApiLetterV", "MARZIPAN_DISCORD_API", "v10"},
        Malformed{"ShardNoSlash", "MARZIPAN_SHARD", "3"},
        Malformed{"ShardIdTooBig", "MARZIPAN_SHARD", "16/16"},
        Malformed{"ShardZeroCount", "MARZIPAN_SHARD", "0/0"},
        Malformed{"ShardNegative", "MARZIPAN_SHARD", "-1/4"},
        Malformed{"ShardHuge", "MARZIPAN_SHARD", "1/99999999999999999999"},
        Malformed{"ShardTrailing", "MARZIPAN_SHARD", "1/4/5"},
        Malformed{"RestPlainHttp", "MARZIPAN_DISCORD_REST", "http://localhost:8080/"},
        Malformed{"RestQuery", "MARZIPAN_DISCORD_REST", "https://proxy/api?x=1"},
        Malformed{"RestNewline", "MARZIPAN_DISCORD_REST", "https://proxy/\napi"},
        Malformed{"MetricsNoPort", "MARZIPAN_METRICS_ADDR", "127.0.0.1"},
        Malformed{"MetricsHostName", "MARZIPAN_METRICS_ADDR", "localhost:9464"},
        Malformed{"MetricsBigPort", "MARZIPAN_METRICS_ADDR", "127.0.0.1:65536"},
        Malformed{"MetricsBareV6", "MARZIPAN_METRICS_ADDR", "::1:9464"},
        Malformed{"MetricsEmptyHost", "MARZIPAN_METRICS_ADDR", ":9464"},
        Malformed{"CompressionUnknown", "MARZIPAN_GATEWAY_COMPRESSION", "gzip"},
        Malformed{"CompressionCase", "MARZIPAN_GATEWAY_COMPRESSION", "ZLIB-STREAM"},
        Malformed{"ZstdUnderV6", "MARZIPAN_GATEWAY_COMPRESSION", "zstd-stream"},
        Malformed{"CommandsUnknown", "MARZIPAN_COMMANDS", "slashes"},
        Malformed{"SlashUnderV6", "MARZIPAN_COMMANDS", "slash"},
        Malformed{"BothUnderV6", "MARZIPAN_COMMANDS", "both"},
        Malformed{"InteractionsNoPort", "MARZIPAN_INTERACTIONS_ADDR", "127.0.0.1"},
        Malformed{"InteractionsHostName", "MARZIPAN_INTERACTIONS_ADDR", "localhost:80"},
        Malformed{"InteractionsBareV6", "MARZIPAN_INTERACTIONS_ADDR", "::1:8080"},
        Malformed{"InteractionsUnderPrefix", "MARZIPAN_INTERACTIONS_ADDR", "127.0.0.1:8080"},
        Malformed{"PathRelative", "MARZIPAN_INTERACTIONS_PATH", "interactions"},
        Malformed{"PathQuery", "MARZIPAN_INTERACTIONS_PATH", "/interactions?a=1"},
        Malformed{"PathFragment", "MARZIPAN_INTERACTIONS_PATH", "/interactions#a"},
        Malformed{"PathSpace", "MARZIPAN_INTERACTIONS_PATH", "/inter actions"},
        Malformed{"PathNotAscii", "MARZIPAN_INTERACTIONS_PATH", "/int\xC3\xA9r"},
        Malformed{"PathOfHealth", "MARZIPAN_INTERACTIONS_PATH", "/healthz"},
        Malformed{"PathOfMetrics", "MARZIPAN_INTERACTIONS_PATH", "/metrics"},
        Malformed{"GatewayUnknown", "MARZIPAN_GATEWAY", "no"},
        Malformed{"GatewayOffWithoutInteractions", "MARZIPAN_GATEWAY", "off"},
        Malformed{"StateDirRelative", "MARZIPAN_STATE_DIR", "state"},
        Malformed{"StateDirNewline", "MARZIPAN_STATE_DIR", "/var/lib/\nstate"},
        Malformed{"GraceWithoutUnit", "MARZIPAN_STOP_GRACE", "10"},
        Malformed{"GraceInDays", "MARZIPAN_STOP_GRACE", "1d"},
        Malformed{"GraceFraction", "MARZIPAN_STOP_GRACE", "1.5s"},
        Malformed{"GracePastAWeek", "MARZIPAN_STOP_GRACE", "169h"},
        Malformed{"ResumeWithinZero", "MARZIPAN_RESUME_WITHIN", "0m"},
        Malformed{"ResumeWithinNegative", "MARZIPAN_RESUME_WITHIN", "-5m"},
        Malformed{"ResumeWithinBareZero", "MARZIPAN_RESUME_WITHIN", "0"},
        Malformed{"AgeRestrictedUnknown", "MARZIPAN_AGE_RESTRICTED", "everywhere"},
        Malformed{"AgeRestrictedCase", "MARZIPAN_AGE_RESTRICTED", "Nowhere"},
        Malformed{"CacheHttp", "MARZIPAN_CACHE_URL", "http://redis:6379"},
        Malformed{"CacheNoHost", "MARZIPAN_CACHE_URL", "redis://:6379"},
        Malformed{"CacheBadPort", "MARZIPAN_CACHE_URL", "redis://redis:99999"},
        Malformed{"CacheDatabaseName", "MARZIPAN_CACHE_URL", "redis://redis/main"},
        Malformed{"CacheQuery", "MARZIPAN_CACHE_URL", "redis://redis/0?timeout=1"},
        Malformed{"CacheNewline", "MARZIPAN_CACHE_URL", "redis://re\ndis"},
        Malformed{"CacheBareWord", "MARZIPAN_CACHE_URL", "redis"},
        Malformed{"PrefixSpace", "MARZIPAN_CACHE_PREFIX", "my fleet:"},
        Malformed{"PrefixLong", "MARZIPAN_CACHE_PREFIX",
                  "a-prefix-far-longer-than-any-key-needs-a-prefix-far-longer-than-any"},
        Malformed{"StaleNoUnit", "MARZIPAN_CACHE_STALE_IF_ERROR", "30"},
        Malformed{"StaleZerosWithoutUnit", "MARZIPAN_CACHE_STALE_IF_ERROR", "00"},
        Malformed{"StaleDays", "MARZIPAN_CACHE_STALE_IF_ERROR", "2d"},
        Malformed{"StaleNegative", "MARZIPAN_CACHE_STALE_IF_ERROR", "-5m"},
        Malformed{"StaleOverAWeek", "MARZIPAN_CACHE_STALE_IF_ERROR", "169h"},
        Malformed{"LogLevelUnknown", "MARZIPAN_LOG_LEVEL", "debug"},
        Malformed{"LogLevelUpperCase", "MARZIPAN_LOG_LEVEL", "ERROR"},
        Malformed{"ReserveNegative", "MARZIPAN_IDENTIFY_RESERVE", "-1"},
        Malformed{"ReserveOverTheBudget", "MARZIPAN_IDENTIFY_RESERVE", "1001"},
        Malformed{"ReserveWord", "MARZIPAN_IDENTIFY_RESERVE", "ten"}),
    [](const testing::TestParamInfo<Malformed>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace marzipan::app
