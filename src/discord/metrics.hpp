#pragma once
// The Discord client's counts: gateway dispatches, connection steps and the heartbeat; REST
// replies, rate limits and holds; channel lookups; the interactions endpoint; and the session's
// state, which the health check reads.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "util/metrics.hpp"

namespace marzipan::discord {

// Gateway dispatches by type: the types the bot knows by name, every other one as "other".
void count_gateway_event(const util::metrics::Executor& on, std::string_view type);

enum class GatewayStep { reconnect, resume, identify };
void count_gateway_step(const util::metrics::Executor& on, GatewayStep step);
// A frame for the gateway that found its connection's outbox full.
void count_gateway_frame_dropped(const util::metrics::Executor& on);
// session_start_limit.remaining of the last gateway/bot answer, or as the bot counted its own
// identifies since: identifies left in the day's budget. The series exists only once such an
// answer came (an unsharded bot never asks), since a 0 before it would read as a spent budget.
void set_identify_remaining(const util::metrics::Executor& on, std::int64_t remaining);
// From the last heartbeat acknowledgement.
void set_heartbeat_round_trip(const util::metrics::Executor& on,
                              std::chrono::steady_clock::duration round_trip);

// A reply Discord accepted, with the time from its message's arrival to that answer.
void count_reply_sent(const util::metrics::Executor& on,
                      std::chrono::steady_clock::duration since_message_arrived);
enum class ReplyFailure { rate_limited, rejected, no_response, dropped };
void count_reply_failed(const util::metrics::Executor& on, ReplyFailure reason);

enum class RateLimitScope { route, global };
void count_rate_limited(const util::metrics::Executor& on, RateLimitScope scope);
// REST held back because answers 401, 403 and 429 filled their window (Discord bans an address
// past 10,000 of them in ten minutes).
void count_invalid_request_hold(const util::metrics::Executor& on);

// Lookups of a channel's age-restricted mark over REST, by how they ended.
enum class ChannelLookup { found, refused, failed, timed_out };
void count_channel_lookup(const util::metrics::Executor& on, ChannelLookup outcome);

// Requests posted to the interactions endpoint, by how they ended; and, for each one answered
// (PING or the bot's handler), the time from its last byte to the end of its answer.
enum class InteractionOutcome { ok, bad_signature, stale, too_large, bad_request };
void count_interaction(const util::metrics::Executor& on, InteractionOutcome outcome);
void count_interaction_answered(const util::metrics::Executor& on,
                                std::chrono::steady_clock::duration since_request_read);

// The gateway session's state, for the health check: ready once READY or RESUMED arrived on a
// connection that is still up. Stopping, from a graceful stop's start, stays for good.
enum class GatewayState { connecting, ready, resuming, backing_off, stopping };
void set_gateway_state(const util::metrics::Executor& on, GatewayState state);
GatewayState gateway_state(const util::metrics::Executor& on);
std::string_view state_name(GatewayState state);

// Registers the client's families in `on`'s registry, so that /metrics lists them from the start.
void register_metrics(const util::metrics::Executor& on);

}  // namespace marzipan::discord
