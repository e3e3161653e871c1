#include "discord/metrics.hpp"

#include <atomic>

namespace marzipan::discord {
namespace {

// Gateway dispatch types counted by name; any other type the gateway sends counts as "other".
constexpr std::array<std::string_view, 14> known_event_types = {
    "READY",          "RESUMED",      "MESSAGE_CREATE",  "MESSAGE_UPDATE", "MESSAGE_DELETE",
    "GUILD_CREATE",   "GUILD_UPDATE", "GUILD_DELETE",    "CHANNEL_CREATE", "CHANNEL_UPDATE",
    "CHANNEL_DELETE", "TYPING_START", "PRESENCE_UPDATE", "other"};
constexpr std::size_t other_event = known_event_types.size() - 1;

constexpr std::array<std::string_view, 4> failure_names = {"rate_limited", "rejected",
                                                           "no_response", "dropped"};
constexpr std::array<std::string_view, 2> scope_names = {"route", "global"};
constexpr std::array<std::string_view, 4> channel_lookup_names = {"found", "refused", "failed",
                                                                  "timed_out"};
constexpr std::array<std::string_view, 5> interaction_outcome_names = {
    "ok", "bad_signature", "stale", "too_large", "bad_request"};

using util::metrics::counter;
using util::metrics::counter_family;
using util::metrics::labelled;

struct Families {
  explicit Families(prometheus::Registry& registry)
      : gateway_events(labelled(counter_family(registry, "marzipan_gateway_events_total",
                                               "Gateway dispatches received, by event type."),
                                "type", known_event_types)),
        // In the order of GatewayStep.
        gateway_steps{
            counter(registry, "marzipan_gateway_reconnects_total",
                    "Gateway connections opened again after one ended."),
            counter(registry, "marzipan_gateway_resumes_total", "Gateway sessions resumed."),
            counter(registry, "marzipan_gateway_identifies_total",
                    "Gateway sessions started by identifying.")},
        gateway_frames_dropped(
            counter(registry, "marzipan_gateway_frames_dropped_total",
                    "Frames for the gateway dropped because the connection's outbox was full.")),
        heartbeat_round_trip(util::metrics::gauge(
            registry, "marzipan_gateway_heartbeat_round_trip_seconds",
            "Time from the last acknowledged heartbeat to its acknowledgement.")),
        identify_remaining(
            prometheus::BuildGauge()
                .Name("marzipan_gateway_identify_remaining")
                .Help("Identifies left in the day's budget, from the last gateway/bot answer.")
                .Register(registry)),
        gateway_ready(util::metrics::gauge(registry, "marzipan_gateway_ready",
                                           "1 while the gateway session is ready, else 0.")),
        replies_sent(
            counter(registry, "marzipan_replies_sent_total", "Replies that Discord accepted.")),
        replies_failed(labelled(counter_family(registry, "marzipan_replies_failed_total",
                                               "Replies that were not posted, by reason."),
                                "reason", failure_names)),
        reply_latency(util::metrics::histogram(
            registry, "marzipan_reply_latency_seconds",
            "Time from a message's arrival to Discord's acceptance of its reply.",
            {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30})),
        rate_limited(
            labelled(counter_family(registry, "marzipan_rest_rate_limited_total",
                                    "REST answers with status 429, by the scope of the limit."),
                     "scope", scope_names)),
        invalid_request_holds(counter(registry, "marzipan_rest_invalid_request_holds_total",
                                      "Times every REST request was held because answers 401, "
                                      "403 and 429 filled their window.")),
        channel_lookups(labelled(
            counter_family(registry, "marzipan_channel_lookups_total",
                           "Lookups of a channel's age-restricted mark over REST, by outcome."),
            "outcome", channel_lookup_names)),
        interactions(
            labelled(counter_family(registry, "marzipan_interactions_total",
                                    "Requests posted to the interactions endpoint, by outcome."),
                     "outcome", interaction_outcome_names)),
        // Discord waits three seconds for an interaction's answer.
        interaction_latency(util::metrics::histogram(
            registry, "marzipan_interaction_latency_seconds",
            "Time from an interaction request's last byte to the end of its answer.",
            {0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 3, 5})) {}

  std::array<prometheus::Counter*, known_event_types.size()> gateway_events;
  std::array<prometheus::Counter*, 3> gateway_steps;
  prometheus::Counter* gateway_frames_dropped;
  prometheus::Gauge* heartbeat_round_trip;
  prometheus::Family<prometheus::Gauge>& identify_remaining;  // its one child made when first set
  prometheus::Gauge* gateway_ready;
  prometheus::Counter* replies_sent;
  std::array<prometheus::Counter*, failure_names.size()> replies_failed;
  prometheus::Histogram* reply_latency;
  std::array<prometheus::Counter*, scope_names.size()> rate_limited;
  prometheus::Counter* invalid_request_holds;
  std::array<prometheus::Counter*, channel_lookup_names.size()> channel_lookups;
  std::array<prometheus::Counter*, interaction_outcome_names.size()> interactions;
  prometheus::Histogram* interaction_latency;
  std::atomic<GatewayState> gateway_state{GatewayState::connecting};
};

Families& families(const util::metrics::Executor& on) {
  return util::metrics::families<Families>(on);
}

using util::metrics::index;

}  // namespace

void count_gateway_event(const util::metrics::Executor& on, std::string_view type) {
  std::size_t i = 0;
  while (i < other_event && known_event_types[i] != type) ++i;
  families(on).gateway_events[i]->Increment();
}

void count_gateway_step(const util::metrics::Executor& on, GatewayStep step) {
  families(on).gateway_steps[index(step)]->Increment();
}

void count_gateway_frame_dropped(const util::metrics::Executor& on) {
  families(on).gateway_frames_dropped->Increment();
}

void set_identify_remaining(const util::metrics::Executor& on, std::int64_t remaining) {
  // The family hands back the child it made before.
  families(on).identify_remaining.Add({}).Set(static_cast<double>(remaining));
}

void set_heartbeat_round_trip(const util::metrics::Executor& on,
                              std::chrono::steady_clock::duration round_trip) {
  families(on).heartbeat_round_trip->Set(util::metrics::seconds(round_trip));
}

void count_reply_sent(const util::metrics::Executor& on,
                      std::chrono::steady_clock::duration since_message_arrived) {
  Families& f = families(on);
  f.replies_sent->Increment();
  f.reply_latency->Observe(util::metrics::seconds(since_message_arrived));
}

void count_reply_failed(const util::metrics::Executor& on, ReplyFailure reason) {
  families(on).replies_failed[index(reason)]->Increment();
}

void count_rate_limited(const util::metrics::Executor& on, RateLimitScope scope) {
  families(on).rate_limited[index(scope)]->Increment();
}

void count_invalid_request_hold(const util::metrics::Executor& on) {
  families(on).invalid_request_holds->Increment();
}

void count_channel_lookup(const util::metrics::Executor& on, ChannelLookup outcome) {
  families(on).channel_lookups[index(outcome)]->Increment();
}

void count_interaction(const util::metrics::Executor& on, InteractionOutcome outcome) {
  families(on).interactions[index(outcome)]->Increment();
}

void count_interaction_answered(const util::metrics::Executor& on,
                                std::chrono::steady_clock::duration since_request_read) {
  families(on).interaction_latency->Observe(util::metrics::seconds(since_request_read));
}

void set_gateway_state(const util::metrics::Executor& on, GatewayState state) {
  Families& f = families(on);
  GatewayState was = f.gateway_state.load();
  do {
    if (was == GatewayState::stopping) return;
  } while (!f.gateway_state.compare_exchange_weak(was, state));
  f.gateway_ready->Set(state == GatewayState::ready ? 1 : 0);
}

GatewayState gateway_state(const util::metrics::Executor& on) {
  return families(on).gateway_state.load();
}

std::string_view state_name(GatewayState state) {
  switch (state) {
    case GatewayState::connecting: return "connecting";
    case GatewayState::ready: return "ready";
    case GatewayState::resuming: return "resuming";
    case GatewayState::backing_off: return "backing off";
    case GatewayState::stopping: return "stopping";
  }
  return "connecting";
}

void register_metrics(const util::metrics::Executor& on) { families(on); }

}  // namespace marzipan::discord
