// The Discord client's counts, each moving its own series; the reply latency's buckets; the
// session's state for the health check, kept per loop.
#include "discord/metrics.hpp"

#include <gtest/gtest.h>

#include "support/metrics_cases.hpp"

namespace marzipan::discord {
namespace {

using namespace std::chrono_literals;
using testing::metrics_loop;
using testing::series_value;

const util::metrics::Executor& on() { return metrics_loop(); }

TEST(DiscordMetrics, EachCallMovesItsOwnSeries) {
  testing::expect_each_moves_its_series(
      register_metrics,
      {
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
          {"channel lookup answered", [] { count_channel_lookup(on(), ChannelLookup::found); },
           R"(marzipan_channel_lookups_total{outcome="found"})"},
          {"channel lookup refused", [] { count_channel_lookup(on(), ChannelLookup::refused); },
           R"(marzipan_channel_lookups_total{outcome="refused"})"},
          {"channel lookup failed", [] { count_channel_lookup(on(), ChannelLookup::failed); },
           R"(marzipan_channel_lookups_total{outcome="failed"})"},
          {"channel lookup past its limit",
           [] { count_channel_lookup(on(), ChannelLookup::timed_out); },
           R"(marzipan_channel_lookups_total{outcome="timed_out"})"},
          {"interaction refused for its signature",
           [] { count_interaction(on(), InteractionOutcome::bad_signature); },
           R"(marzipan_interactions_total{outcome="bad_signature"})"},
      });
  EXPECT_EQ(util::metrics::exposition_text(on()).find("XXXX"), std::string::npos);
}

TEST(DiscordMetrics, ReplyLatencyLandsInItsBucketsAndGaugesHoldTheLastValue) {
  register_metrics(on());
  const std::string histogram = "marzipan_reply_latency_seconds";
  const double under_100ms = series_value(histogram + R"(_bucket{le="0.1"})");
  const double under_250ms = series_value(histogram + R"(_bucket{le="0.25"})");
  const double all = series_value(histogram + R"(_bucket{le="+Inf"})");
  const double count = series_value(histogram + "_count");
  count_reply_sent(on(), 180ms);
  count_reply_sent(on(), 45s);  // beyond the last bucket
  EXPECT_EQ(series_value(histogram + R"(_bucket{le="0.1"})"), under_100ms);
  EXPECT_EQ(series_value(histogram + R"(_bucket{le="0.25"})"), under_250ms + 1);
  EXPECT_EQ(series_value(histogram + R"(_bucket{le="+Inf"})"), all + 2);
  EXPECT_EQ(series_value(histogram + "_count"), count + 2);
  EXPECT_GE(series_value(histogram + R"(_bucket{le="0.05"})"), 0);
  EXPECT_GE(series_value(histogram + R"(_bucket{le="30"})"), 0);

  set_heartbeat_round_trip(on(), 42ms);
  EXPECT_DOUBLE_EQ(series_value("marzipan_gateway_heartbeat_round_trip_seconds"), 0.042);

  for (const auto state : {GatewayState::ready, GatewayState::resuming, GatewayState::ready,
                           GatewayState::backing_off, GatewayState::connecting}) {
    set_gateway_state(on(), state);
    EXPECT_EQ(gateway_state(on()), state);
    EXPECT_EQ(series_value("marzipan_gateway_ready"), state == GatewayState::ready ? 1 : 0)
        << state_name(state);
  }
  EXPECT_EQ(state_name(GatewayState::backing_off), "backing off");
}

TEST(DiscordMetrics, EachLoopKeepsItsGatewayStateApart) {
  boost::asio::io_context other;
  const util::metrics::Executor elsewhere = other.get_executor();
  set_gateway_state(elsewhere, GatewayState::stopping);
  set_gateway_state(elsewhere, GatewayState::ready);  // a stop stays
  EXPECT_NE(gateway_state(on()), GatewayState::stopping);
  EXPECT_EQ(gateway_state(elsewhere), GatewayState::stopping);
}

}  // namespace
}  // namespace marzipan::discord
