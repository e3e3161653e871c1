#include "util/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/prometheus_text.hpp"

namespace marzipan::metrics {
namespace {

using namespace std::chrono_literals;
using testing::sample_value;

// The registry of a loop of these tests' own, which they share: each case compares a series
// before and after its own counts.
const Executor& on() {
  static boost::asio::io_context loop;
  static const Executor executor = loop.get_executor();
  return executor;
}

double value_of(const std::string& series) {
  return sample_value(exposition_text(on()), series).value_or(-1);
}

struct Case {
  const char* name;
  std::function<void()> count;
  std::string series;
  double added = 1;
};

TEST(Metrics, EachCallMovesItsOwnSeries) {
  const std::vector<Case> cases = {
      {"coin", [] { count_command(on(), Command::coin); },
       R"(marzipan_commands_total{kind="coin"})"},
      {"roll", [] { count_command(on(), Command::roll); },
       R"(marzipan_commands_total{kind="roll"})"},
      {"source", [] { count_command(on(), Command::source); },
       R"(marzipan_commands_total{kind="source"})"},
      {"image", [] { count_command(on(), Command::image); },
       R"(marzipan_commands_total{kind="image"})"},
      {"known event", [] { count_gateway_event(on(), "MESSAGE_CREATE"); },
       R"(marzipan_gateway_events_total{type="MESSAGE_CREATE"})"},
      {"events of no known type are one series",
       [] {
         count_gateway_event(on(), "THREAD_MEMBERS_UPDATE");
         count_gateway_event(on(), std::string(5000, 'X'));
         count_gateway_event(on(), "");
         count_gateway_event(on(), "message_create");
       },
       R"(marzipan_gateway_events_total{type="other"})", 4},
      {"reply sent", [] { count_reply_sent(on(), 120ms); }, "marzipan_replies_sent_total"},
      {"reply failed", [] { count_reply_failed(on(), ReplyFailure::no_response); },
       R"(marzipan_replies_failed_total{reason="no_response"})"},
      {"reply dropped", [] { count_reply_failed(on(), ReplyFailure::dropped); },
       R"(marzipan_replies_failed_total{reason="dropped"})"},
      {"global 429", [] { count_rate_limited(on(), RateLimitScope::global); },
       R"(marzipan_rest_rate_limited_total{scope="global"})"},
      {"route 429", [] { count_rate_limited(on(), RateLimitScope::route); },
       R"(marzipan_rest_rate_limited_total{scope="route"})"},
      {"REST held for refused answers", [] { count_invalid_request_hold(on()); },
       "marzipan_rest_invalid_request_holds_total"},
      {"reconnect", [] { count_gateway_step(on(), GatewayStep::reconnect); },
       "marzipan_gateway_reconnects_total"},
      {"resume", [] { count_gateway_step(on(), GatewayStep::resume); },
       "marzipan_gateway_resumes_total"},
      {"identify", [] { count_gateway_step(on(), GatewayStep::identify); },
       "marzipan_gateway_identifies_total"},
      {"image from cache",
       [] { count_image_lookup(on(), ImageSource::subreddit, ImageOutcome::cache_hit); },
       R"(marzipan_image_lookups_total{outcome="cache_hit",source="subreddit"})"},
      {"image not found",
       [] { count_image_lookup(on(), ImageSource::redditbooru, ImageOutcome::not_found); },
       R"(marzipan_image_lookups_total{outcome="not_found",source="redditbooru"})"},
      {"cache store failed", [] { count_cache_store_failure(on()); },
       "marzipan_cache_store_failures_total"},
      {"restricted posts withheld", [] { count_age_restricted_withheld(on(), 3); },
       "marzipan_age_restricted_withheld_total", 3},
      {"channel lookup answered", [] { count_channel_lookup(on(), ChannelLookup::found); },
       R"(marzipan_channel_lookups_total{outcome="found"})"},
      {"channel lookup refused", [] { count_channel_lookup(on(), ChannelLookup::refused); },
       R"(marzipan_channel_lookups_total{outcome="refused"})"},
      {"channel lookup failed", [] { count_channel_lookup(on(), ChannelLookup::failed); },
       R"(marzipan_channel_lookups_total{outcome="failed"})"},
      {"channel lookup past its limit",
       [] { count_channel_lookup(on(), ChannelLookup::timed_out); },
       R"(marzipan_channel_lookups_total{outcome="timed_out"})"},
      {"stale listing answered",
       [] { count_image_lookup(on(), ImageSource::subreddit, ImageOutcome::stale); },
       R"(marzipan_image_lookups_total{outcome="stale",source="subreddit"})"},
      {"shared cache hit", [] { count_shared_cache(on(), SharedCacheEvent::hit); },
       "marzipan_shared_cache_hits_total"},
      {"shared cache miss", [] { count_shared_cache(on(), SharedCacheEvent::miss); },
       "marzipan_shared_cache_misses_total"},
      {"shared cache lock wait", [] { count_shared_cache(on(), SharedCacheEvent::lock_wait); },
       "marzipan_shared_cache_lock_waits_total"},
      {"shared cache error", [] { count_shared_cache(on(), SharedCacheEvent::error); },
       "marzipan_shared_cache_errors_total"},
  };
  for (const auto& c : cases) {
    const double before = value_of(c.series);
    ASSERT_GE(before, 0) << c.name << ": no series " << c.series << " in\n"
                         << exposition_text(on());
    c.count();
    EXPECT_EQ(value_of(c.series), before + c.added) << c.name;
  }
  EXPECT_EQ(exposition_text(on()).find("XXXX"), std::string::npos);
}

TEST(Metrics, ReplyLatencyLandsInItsBucketsAndGaugesHoldTheLastValue) {
  const std::string histogram = "marzipan_reply_latency_seconds";
  const double under_100ms = value_of(histogram + R"(_bucket{le="0.1"})");
  const double under_250ms = value_of(histogram + R"(_bucket{le="0.25"})");
  const double all = value_of(histogram + R"(_bucket{le="+Inf"})");
  const double count = value_of(histogram + "_count");
  count_reply_sent(on(), 180ms);
  count_reply_sent(on(), 45s);  // beyond the last bucket
  EXPECT_EQ(value_of(histogram + R"(_bucket{le="0.1"})"), under_100ms);
  EXPECT_EQ(value_of(histogram + R"(_bucket{le="0.25"})"), under_250ms + 1);
  EXPECT_EQ(value_of(histogram + R"(_bucket{le="+Inf"})"), all + 2);
  EXPECT_EQ(value_of(histogram + "_count"), count + 2);
  EXPECT_GE(value_of(histogram + R"(_bucket{le="0.05"})"), 0);
  EXPECT_GE(value_of(histogram + R"(_bucket{le="30"})"), 0);

  set_heartbeat_round_trip(on(), 42ms);
  EXPECT_DOUBLE_EQ(value_of("marzipan_gateway_heartbeat_round_trip_seconds"), 0.042);

  for (const auto state : {GatewayState::ready, GatewayState::resuming, GatewayState::ready,
                           GatewayState::backing_off, GatewayState::connecting}) {
    set_gateway_state(on(), state);
    EXPECT_EQ(gateway_state(on()), state);
    EXPECT_EQ(value_of("marzipan_gateway_ready"), state == GatewayState::ready ? 1 : 0)
        << state_name(state);
  }
  EXPECT_EQ(state_name(GatewayState::backing_off), "backing off");
}

TEST(Metrics, EachLoopCountsAndKeepsItsGatewayStateApart) {
  boost::asio::io_context other;
  const Executor elsewhere = other.get_executor();
  const std::string series = R"(marzipan_commands_total{kind="source"})";
  const double before = value_of(series);
  count_command(elsewhere, Command::source);
  count_command(elsewhere, Command::source);
  set_gateway_state(elsewhere, GatewayState::stopping);
  EXPECT_EQ(value_of(series), before);
  EXPECT_EQ(sample_value(exposition_text(elsewhere), series), 2);
  EXPECT_NE(gateway_state(on()), GatewayState::stopping);
  EXPECT_EQ(gateway_state(elsewhere), GatewayState::stopping);
}

TEST(Metrics, CountsFromManyThreadsAtOnceAreExact) {
  const std::string series = R"(marzipan_commands_total{kind="roll"})";
  const double before = value_of(series);
  constexpr int threads = 4;
  constexpr int each = 20000;
  std::vector<std::thread> counting;
  for (int t = 0; t < threads; ++t)
    counting.emplace_back([] {
      for (int i = 0; i < each; ++i) {
        count_command(on(), Command::roll);
        count_reply_sent(on(), 1ms);
      }
    });
  for (int i = 0; i < 50; ++i) exposition_text(on());  // scrapes while the counts go on
  for (auto& thread : counting) thread.join();
  EXPECT_EQ(value_of(series), before + threads * each);
}

TEST(Metrics, PrometheusOwnParserAcceptsTheTextWithTheProcessMetrics) {
  count_reply_sent(on(), 300ms);
  const std::string text = exposition_text(on());
  EXPECT_GT(sample_value(text, "process_resident_memory_bytes").value_or(0), 1e5);
  EXPECT_GT(sample_value(text, "process_cpu_seconds_total").value_or(0), 0);
  const auto parsed = testing::parse_with_prometheus_client(text);
  ASSERT_TRUE(parsed) << parsed.error() << "\n" << text;
  // The parser names a counter without its _total suffix.
  for (const std::string family :
       {"marzipan_gateway_events counter", "marzipan_commands counter",
        "marzipan_replies_sent counter", "marzipan_replies_failed counter",
        "marzipan_rest_rate_limited counter", "marzipan_gateway_reconnects counter",
        "marzipan_gateway_resumes counter", "marzipan_gateway_identifies counter",
        "marzipan_gateway_heartbeat_round_trip_seconds gauge", "marzipan_gateway_ready gauge",
        "marzipan_image_lookups counter", "marzipan_cache_store_failures counter",
        "marzipan_age_restricted_withheld counter", "marzipan_channel_lookups counter",
        "marzipan_reply_latency_seconds histogram",
        "process_resident_memory_bytes gauge", "process_cpu_seconds counter"})
    EXPECT_NE(parsed.value().find(family + "\n"), std::string::npos) << family << " in\n"
                                                                     << parsed.value();
}

}  // namespace
}  // namespace marzipan::metrics
