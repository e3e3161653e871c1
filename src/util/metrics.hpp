#pragma once
// What the bot counts for its operator: Prometheus metrics, served by the status listener when one
// is configured. Each loop counts into its own registry (loop state, like the pool), named by an
// executor of that loop. Every function is cheap and may be called from any thread; label values
// are fixed sets, so nothing from the network can grow the number of series.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marzipan::metrics {

using Executor = boost::asio::any_io_executor;  // names the loop whose registry counts

// Gateway dispatches by type: the types the bot knows by name, every other one as "other".
void count_gateway_event(const Executor& on, std::string_view type);

enum class Command { coin, roll, source, image };
// How a command came: a prefix message, a message beginning with the bot's mention, or an
// application command.
enum class CommandSource { prefix, mention, slash };
void count_command(const Executor& on, Command kind,
                   CommandSource source = CommandSource::prefix);

// An interaction's callback, and the edit of a deferred answer, by how they ended.
enum class Callback { ok, failed, expired };
void count_interaction_callback(const Executor& on, Callback outcome);
enum class FollowUp { ok, failed, expired };
void count_interaction_follow_up(const Executor& on, FollowUp outcome);

// A reply Discord accepted, with the time from its message's arrival to that answer.
void count_reply_sent(const Executor& on,
                      std::chrono::steady_clock::duration since_message_arrived);
enum class ReplyFailure { rate_limited, rejected, no_response, dropped };
void count_reply_failed(const Executor& on, ReplyFailure reason);

enum class RateLimitScope { route, global };
void count_rate_limited(const Executor& on, RateLimitScope scope);
// REST held back because answers 401, 403 and 429 filled their window (Discord bans an address
// past 10,000 of them in ten minutes).
void count_invalid_request_hold(const Executor& on);

enum class GatewayStep { reconnect, resume, identify };
void count_gateway_step(const Executor& on, GatewayStep step);
// session_start_limit.remaining of the last gateway/bot answer: identifies left in the day's
// budget. The series exists only once such an answer came (an unsharded bot never asks).
void set_identify_remaining(const Executor& on, std::int64_t remaining);
// From the last heartbeat acknowledgement.
void set_heartbeat_round_trip(const Executor& on, std::chrono::steady_clock::duration round_trip);

enum class ImageSource { redditbooru, subreddit };
// stale: a stale listing answered because its refresh failed.
enum class ImageOutcome { cache_hit, fetched, not_found, error, stale };
void count_image_lookup(const Executor& on, ImageSource source, ImageOutcome outcome);
// A cache store that failed (the answer was still given).
void count_cache_store_failure(const Executor& on);
// Age-restricted posts passed over in a draw because the channel does not admit them.
void count_age_restricted_withheld(const Executor& on, std::size_t posts);
// Lookups of a channel's age-restricted mark over REST, by how they ended.
enum class ChannelLookup { found, refused, failed, timed_out };
void count_channel_lookup(const Executor& on, ChannelLookup outcome);
// The shared cache: listing lookups it answered or not, lookups that waited for another
// process's fetch, and commands that failed (the lookup went on without it).
enum class SharedCacheEvent { hit, miss, lock_wait, error };
void count_shared_cache(const Executor& on, SharedCacheEvent event);

// Requests posted to the interactions endpoint, by how they ended; and, for each one answered
// (PING or the bot's handler), the time from its last byte to the end of its answer.
enum class InteractionOutcome { ok, bad_signature, stale, too_large, bad_request };
void count_interaction(const Executor& on, InteractionOutcome outcome);
void count_interaction_answered(const Executor& on,
                                std::chrono::steady_clock::duration since_request_read);

// The gateway session's state, for the health check: ready once READY or RESUMED arrived on a
// connection that is still up. Stopping, from a graceful stop's start, stays for good.
enum class GatewayState { connecting, ready, resuming, backing_off, stopping };
void set_gateway_state(const Executor& on, GatewayState state);
GatewayState gateway_state(const Executor& on);
std::string_view state_name(GatewayState state);

// The whole registry in Prometheus's text exposition format, version 0.0.4, with the process's
// resident memory and CPU seconds.
std::string exposition_text(const Executor& on);

}  // namespace marzipan::metrics
