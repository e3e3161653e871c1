#include "util/metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <vector>

#include "util/loop.hpp"

namespace marzipan::metrics {

namespace {

// Gateway dispatch types counted by name; any other type the gateway sends counts as "other".
constexpr std::array<std::string_view, 14> known_event_types = {
    "READY",          "RESUMED",      "MESSAGE_CREATE",  "MESSAGE_UPDATE", "MESSAGE_DELETE",
    "GUILD_CREATE",   "GUILD_UPDATE", "GUILD_DELETE",    "CHANNEL_CREATE", "CHANNEL_UPDATE",
    "CHANNEL_DELETE", "TYPING_START", "PRESENCE_UPDATE", "other"};
constexpr std::size_t other_event = known_event_types.size() - 1;

constexpr std::array<std::string_view, 4> command_names = {"coin", "roll", "source", "image"};
constexpr std::array<std::string_view, 3> command_source_names = {"prefix", "mention", "slash"};
constexpr std::array<std::string_view, 3> callback_names = {"ok", "failed", "expired"};
constexpr std::array<std::string_view, 3> follow_up_names = {"ok", "failed", "expired"};
constexpr std::array<std::string_view, 4> failure_names = {"rate_limited", "rejected",
                                                           "no_response", "dropped"};
constexpr std::array<std::string_view, 2> scope_names = {"route", "global"};
constexpr std::array<std::string_view, 2> source_names = {"redditbooru", "subreddit"};
constexpr std::array<std::string_view, 4> channel_lookup_names = {"found", "refused", "failed",
                                                                  "timed_out"};
constexpr std::array<std::string_view, 5> outcome_names = {"cache_hit", "fetched", "not_found",
                                                           "error", "stale"};
constexpr std::array<std::string_view, 5> interaction_outcome_names = {
    "ok", "bad_signature", "stale", "too_large", "bad_request"};

template <class Enum>
std::size_t index(Enum value) {
  return static_cast<std::size_t>(value);
}

double seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// The standard process metrics, read from the kernel at each scrape.
class ProcessMetrics : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    return {family("process_resident_memory_bytes", "Resident memory size in bytes.",
                   prometheus::MetricType::Gauge, resident_bytes()),
            family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                   prometheus::MetricType::Counter, cpu_seconds())};
  }

 private:
  static prometheus::MetricFamily family(std::string name, std::string help,
                                         prometheus::MetricType type, double value) {
    prometheus::ClientMetric sample;
    if (type == prometheus::MetricType::Counter)
      sample.counter.value = value;
    else
      sample.gauge.value = value;
    return {std::move(name), std::move(help), type, {sample}};
  }

  static double resident_bytes() {
    // /proc/self/statm: total and resident size, in pages.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long total = 0, resident = 0;
    const int fields = std::fscanf(statm, "%lu %lu", &total, &resident);
    std::fclose(statm);
    if (fields != 2) return 0;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  }

  static double cpu_seconds() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    const auto time = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return time(usage.ru_utime) + time(usage.ru_stime);
  }
};

prometheus::Family<prometheus::Counter>& counter_family(prometheus::Registry& registry,
                                                        const std::string& name,
                                                        const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

// One child per label value, in the order of `values` (the order of the enum they stand for).
template <std::size_t N>
std::array<prometheus::Counter*, N> labelled(prometheus::Family<prometheus::Counter>& family,
                                             const std::string& label,
                                             const std::array<std::string_view, N>& values) {
  std::array<prometheus::Counter*, N> children{};
  for (std::size_t i = 0; i < N; ++i) children[i] = &family.Add({{label, std::string(values[i])}});
  return children;
}

prometheus::Gauge* gauge(prometheus::Registry& registry, const std::string& name,
                         const std::string& help) {
  return &prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

// Every labelled child is looked up once here, so a count on a hot path is one atomic add.
struct Metrics {
  prometheus::Registry registry;
  ProcessMetrics process;
  std::array<prometheus::Counter*, known_event_types.size()> gateway_events =
      labelled(counter_family(registry, "marzipan_gateway_events_total",
                              "Gateway dispatches received, by event type."),
               "type", known_event_types);
  std::array<prometheus::Counter*, command_names.size()> commands =
      labelled(counter_family(registry, "marzipan_commands_total", "Commands handled, by kind."),
               "kind", command_names);
  std::array<prometheus::Counter*, command_source_names.size()> commands_by_source =
      labelled(counter_family(registry, "marzipan_commands_by_source_total",
                              "Commands handled, by how they came."),
               "source", command_source_names);
  std::array<prometheus::Counter*, callback_names.size()> interaction_callbacks =
      labelled(counter_family(registry, "marzipan_interaction_callbacks_total",
                              "Interaction callbacks, by outcome."),
               "outcome", callback_names);
  std::array<prometheus::Counter*, follow_up_names.size()> interaction_follow_ups =
      labelled(counter_family(registry, "marzipan_interaction_follow_ups_total",
                              "Edits of deferred interaction answers, by outcome."),
               "outcome", follow_up_names);
  prometheus::Counter* replies_sent =
      &counter_family(registry, "marzipan_replies_sent_total", "Replies that Discord accepted.")
           .Add({});
  std::array<prometheus::Counter*, failure_names.size()> replies_failed =
      labelled(counter_family(registry, "marzipan_replies_failed_total",
                              "Replies that were not posted, by reason."),
               "reason", failure_names);
  std::array<prometheus::Counter*, scope_names.size()> rate_limited =
      labelled(counter_family(registry, "marzipan_rest_rate_limited_total",
                              "REST answers with status 429, by the scope of the limit."),
               "scope", scope_names);
  prometheus::Counter* invalid_request_holds =
      &counter_family(registry, "marzipan_rest_invalid_request_holds_total",
                      "Times every REST request was held because answers 401, 403 and 429 "
                      "filled their window.")
           .Add({});
  // In the order of GatewayStep.
  std::array<prometheus::Counter*, 3> gateway_steps = {
      &counter_family(registry, "marzipan_gateway_reconnects_total",
                      "Gateway connections opened again after one ended.")
           .Add({}),
      &counter_family(registry, "marzipan_gateway_resumes_total", "Gateway sessions resumed.")
           .Add({}),
      &counter_family(registry, "marzipan_gateway_identifies_total",
                      "Gateway sessions started by identifying.")
           .Add({}),
  };
  prometheus::Gauge* heartbeat_round_trip =
      gauge(registry, "marzipan_gateway_heartbeat_round_trip_seconds",
            "Time from the last acknowledged heartbeat to its acknowledgement.");
  // Added at the first gateway/bot answer: a 0 before it would read as a spent budget.
  prometheus::Family<prometheus::Gauge>& identify_remaining_family =
      prometheus::BuildGauge()
          .Name("marzipan_gateway_identify_remaining")
          .Help("Identifies left in the day's budget, from the last gateway/bot answer.")
          .Register(registry);
  prometheus::Gauge* identify_remaining = nullptr;
  prometheus::Gauge* gateway_ready =
      gauge(registry, "marzipan_gateway_ready", "1 while the gateway session is ready, else 0.");
  std::array<std::array<prometheus::Counter*, outcome_names.size()>, source_names.size()>
      image_lookups{};
  prometheus::Counter* cache_store_failures =
      &counter_family(registry, "marzipan_cache_store_failures_total",
                      "Cache stores that failed; the lookups were still answered.")
           .Add({});
  // In the order of SharedCacheEvent.
  std::array<prometheus::Counter*, 4> shared_cache = {
      &counter_family(registry, "marzipan_shared_cache_hits_total",
                      "Listing lookups answered from a fresh entry of the shared cache.")
           .Add({}),
      &counter_family(registry, "marzipan_shared_cache_misses_total",
                      "Listing lookups the shared cache held no fresh entry for.")
           .Add({}),
      &counter_family(registry, "marzipan_shared_cache_lock_waits_total",
                      "Lookups that waited for another process's fetch of the same word.")
           .Add({}),
      &counter_family(registry, "marzipan_shared_cache_errors_total",
                      "Shared cache commands that failed; the lookups went on without them.")
           .Add({}),
  };
  prometheus::Histogram* reply_latency =
      &prometheus::BuildHistogram()
           .Name("marzipan_reply_latency_seconds")
           .Help("Time from a message's arrival to Discord's acceptance of its reply.")
           .Register(registry)
           .Add({},
                prometheus::Histogram::BucketBoundaries{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
  prometheus::Counter* age_restricted_withheld =
      &counter_family(registry, "marzipan_age_restricted_withheld_total",
                      "Age-restricted posts passed over in draws for channels that do not admit "
                      "them.")
           .Add({});
  std::array<prometheus::Counter*, channel_lookup_names.size()> channel_lookups =
      labelled(counter_family(registry, "marzipan_channel_lookups_total",
                              "Lookups of a channel's age-restricted mark over REST, by outcome."),
               "outcome", channel_lookup_names);
  std::array<prometheus::Counter*, interaction_outcome_names.size()> interactions =
      labelled(counter_family(registry, "marzipan_interactions_total",
                              "Requests posted to the interactions endpoint, by outcome."),
               "outcome", interaction_outcome_names);
  // Discord waits three seconds for an interaction's answer.
  prometheus::Histogram* interaction_latency =
      &prometheus::BuildHistogram()
           .Name("marzipan_interaction_latency_seconds")
           .Help("Time from an interaction request's last byte to the end of its answer.")
           .Register(registry)
           .Add({}, prometheus::Histogram::BucketBoundaries{0.001, 0.005, 0.01, 0.05, 0.1, 0.25,
                                                            0.5, 1, 2, 3, 5});

  std::atomic<GatewayState> gateway_state{GatewayState::connecting};

  Metrics() {
    auto& lookups = counter_family(registry, "marzipan_image_lookups_total",
                                   "Image lookups, by source and outcome.");
    for (std::size_t s = 0; s < source_names.size(); ++s)
      for (std::size_t o = 0; o < outcome_names.size(); ++o)
        image_lookups[s][o] = &lookups.Add(
            {{"source", std::string(source_names[s])}, {"outcome", std::string(outcome_names[o])}});
  }
};

Metrics& metrics(const Executor& on) { return loop::of_loop<Metrics>(on); }

}  // namespace

void count_gateway_event(const Executor& on, std::string_view type) {
  std::size_t i = 0;
  while (i < other_event && known_event_types[i] != type) ++i;
  metrics(on).gateway_events[i]->Increment();
}

void count_command(const Executor& on, Command kind, CommandSource source) {
  Metrics& m = metrics(on);
  m.commands[index(kind)]->Increment();
  m.commands_by_source[index(source)]->Increment();
}

void count_interaction_callback(const Executor& on, Callback outcome) {
  metrics(on).interaction_callbacks[index(outcome)]->Increment();
}

void count_interaction_follow_up(const Executor& on, FollowUp outcome) {
  metrics(on).interaction_follow_ups[index(outcome)]->Increment();
}

void count_reply_sent(const Executor& on,
                      std::chrono::steady_clock::duration since_message_arrived) {
  Metrics& m = metrics(on);
  m.replies_sent->Increment();
  m.reply_latency->Observe(seconds(since_message_arrived));
}

void count_reply_failed(const Executor& on, ReplyFailure reason) {
  metrics(on).replies_failed[index(reason)]->Increment();
}

void count_rate_limited(const Executor& on, RateLimitScope scope) {
  metrics(on).rate_limited[index(scope)]->Increment();
}

void count_invalid_request_hold(const Executor& on) {
  metrics(on).invalid_request_holds->Increment();
}

void count_gateway_step(const Executor& on, GatewayStep step) {
  metrics(on).gateway_steps[index(step)]->Increment();
}

void set_identify_remaining(const Executor& on, std::int64_t remaining) {
  Metrics& m = metrics(on);
  if (m.identify_remaining == nullptr) m.identify_remaining = &m.identify_remaining_family.Add({});
  m.identify_remaining->Set(static_cast<double>(remaining));
}

void set_heartbeat_round_trip(const Executor& on, std::chrono::steady_clock::duration round_trip) {
  metrics(on).heartbeat_round_trip->Set(seconds(round_trip));
}

void count_image_lookup(const Executor& on, ImageSource source, ImageOutcome outcome) {
  metrics(on).image_lookups[index(source)][index(outcome)]->Increment();
}

void count_cache_store_failure(const Executor& on) {
  metrics(on).cache_store_failures->Increment();
}

void count_age_restricted_withheld(const Executor& on, std::size_t posts) {
  metrics(on).age_restricted_withheld->Increment(static_cast<double>(posts));
}

void count_channel_lookup(const Executor& on, ChannelLookup outcome) {
  metrics(on).channel_lookups[index(outcome)]->Increment();
}

void count_shared_cache(const Executor& on, SharedCacheEvent event) {
  metrics(on).shared_cache[index(event)]->Increment();
}

void count_interaction(const Executor& on, InteractionOutcome outcome) {
  metrics(on).interactions[index(outcome)]->Increment();
}

void count_interaction_answered(const Executor& on,
                                std::chrono::steady_clock::duration since_request_read) {
  metrics(on).interaction_latency->Observe(seconds(since_request_read));
}

void set_gateway_state(const Executor& on, GatewayState state) {
  Metrics& m = metrics(on);
  GatewayState was = m.gateway_state.load();
  do {
    if (was == GatewayState::stopping) return;
  } while (!m.gateway_state.compare_exchange_weak(was, state));
  m.gateway_ready->Set(state == GatewayState::ready ? 1 : 0);
}

GatewayState gateway_state(const Executor& on) { return metrics(on).gateway_state.load(); }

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

std::string exposition_text(const Executor& on) {
  const Metrics& m = metrics(on);
  std::vector<prometheus::MetricFamily> families = m.registry.Collect();
  for (auto& family : m.process.Collect()) families.push_back(std::move(family));
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, families);
  return std::move(text).str();
}

}  // namespace marzipan::metrics
