#pragma once
// The Discord client's defaults: the values its components take unless given others. Discord's
// own fixed figures are in discord/protocol.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discord/protocol.hpp"

namespace marzipan::discord::defaults {

using namespace std::chrono_literals;

// The API version spoken unless the operator asks for another.
inline constexpr ApiVersion api_version = ApiVersion::v6;
// Sharded start-up: shards of one identify bucket start together, one bucket per this pause; a
// spent daily identify budget is waited for, up to a day.
inline constexpr auto identify_bucket_pause = protocol::identify_interval;
inline constexpr auto identify_budget_wait_ceiling = 24h;
inline constexpr std::int64_t max_concurrency_limit = 1024;
// Identifies of one bucket are let through this far apart, a little past Discord's five seconds;
// with a fleet's Redis, an identify first takes its bucket's lock for as long, never released
// early. A lock held past the longest wait is waited for no more.
inline constexpr auto identify_turn_spacing = 5500ms;
inline constexpr auto identify_lock_poll = 250ms;
inline constexpr auto identify_longest_lock_wait = 120s;
// Identifies kept back from the day's budget (session_start_limit.remaining) for emergencies.
inline constexpr std::int64_t identify_reserve = 10;
// When the answer gives no total.
inline constexpr std::int64_t identify_budget_default = protocol::identify_daily_budget;
inline constexpr std::size_t resume_address_limit = 512;  // bytes of READY's resume_gateway_url
inline constexpr auto gateway_handshake_timeout = 45s;
inline constexpr auto rest_timeout = 20s;
inline constexpr auto close_linger = 1s;
// A frame the gateway's send buffer does not take within this ends the connection.
inline constexpr auto gateway_write_timeout = 10s;
// The Discord client's reconnects, keep-alive and REST queue.
inline constexpr auto reconnect_first_wait = 1s;  // doubled after each failed attempt
inline constexpr auto reconnect_longest_wait = 600s;
inline constexpr auto invalid_session_pause_min = 1s;  // before identifying again after op 9
inline constexpr auto invalid_session_pause_max = 5s;
inline constexpr int heartbeat_intervals_without_ack = 5;  // more reconnect under v6; v10: one
// Keeps the session resumable.
inline constexpr int heartbeat_failure_close_code = protocol::close_unknown_error;
inline constexpr auto heartbeat_interval_longest = 10min;  // a Hello asking for more is refused
inline constexpr auto rate_limit_margin = 250ms;           // added to X-RateLimit-Reset
inline constexpr int bad_gateway_retries = 3;
// A REST request whose rate-limit wait would pass this is given up at once (a reply is dropped
// with a line) instead of holding its channel.
inline constexpr auto rate_limit_give_up = 60s;
// The least wait after a 429, doubled for each further 429 of the same request, up to the above.
inline constexpr auto too_many_requests_first_wait = 250ms;
// Discord bans an address for an hour after 10,000 answers 401, 403 or 429 in ten minutes: past
// this many in such a window every REST request waits until the window allows again.
inline constexpr auto invalid_request_window = 10min;
inline constexpr std::size_t invalid_request_limit = 8000;
// A single wait on the REST road longer than this prints a line saying what it waits for.
inline constexpr auto rest_long_wait_notice = 10s;
inline constexpr std::size_t rest_route_queue_limit = 10000;  // sends waiting on one route
// REST requests in flight at once over all routes: no more than the HTTPS client keeps alive per
// host, so a burst over many channels reuses its connections instead of opening new ones.
inline constexpr std::size_t rest_sends_at_once = 8;
// Message handlers running at once; a message past it is dropped with a diagnostic.
inline constexpr std::size_t handler_tasks_limit = 10000;
inline constexpr std::size_t gateway_message_limit = 64u << 20;  // bytes, after inflating
// A buffer one large event (a big server's GUILD_CREATE) grew past this is given back after it,
// and blocks this large come straight from the system and go back to it when freed, so that a
// flood of large servers leaves the heap as it found it.
inline constexpr std::size_t large_buffer_bytes = 1u << 20;
// Nesting of a gateway frame's JSON, checked for every frame; a frame the bot reads is parsed
// into a tree only to the parser's default depth of 32.
inline constexpr std::size_t gateway_frame_depth_limit = 512;
// Frames waiting for a connection's writer. A full outbox means the writer is stuck on a frame
// (its write timeout ends the connection). Past the limit a frame is dropped and counted, but
// places are kept beyond it for the login (a resume, then an identify after op 9) and one
// heartbeat, which are never dropped.
inline constexpr std::size_t gateway_outbox_limit = 16;
inline constexpr std::size_t gateway_outbox_kept_places = 3;

// Discord keeps connections to an interactions endpoint open and signs each request; a request
// whose signed timestamp is further than this from the local clock counts as replayed.
inline constexpr std::size_t interactions_connections_limit = 1024;
inline constexpr std::size_t interaction_body_limit = 64 * 1024;
inline constexpr auto interaction_timestamp_tolerance = 5min;
inline constexpr std::string_view interactions_path = "/interactions";

// A graceful stop closes with "service restart", which leaves the session resumable.
inline constexpr int graceful_stop_close_code = protocol::close_service_restart;
inline constexpr std::size_t saved_session_limit = 64u << 10;  // bytes of a saved session's file
// Interaction answers have places of their own, so that a queue of replies never holds one past
// its 3 s; with the places above they stay within the connections kept to one host.
inline constexpr std::size_t rest_interactions_at_once = 8;
// Channel lookups (GET channels/{id}) have places of their own too, so that no queue of replies
// holds the command waiting on one. Only with every place above taken do they pass the
// connections kept to one host, and then wait for the first one freed.
inline constexpr std::size_t rest_lookups_at_once = 4;
// A lookup's answer is awaited this long from its send; a later one still sets the mark, within
// the second bound. An answer is trusted for `channel_mark_life`; a refusal (403, 404) is not
// asked again for a minute, a lookup that timed out or failed otherwise (5xx, no answer) for
// ten seconds.
inline constexpr auto channel_lookup_timeout = 5s;
inline constexpr auto channel_lookup_late_answer_wait = 2min;
inline constexpr auto channel_mark_life = 10min;
inline constexpr auto channel_refusal_life = 1min;
inline constexpr auto channel_failure_life = 10s;
inline constexpr std::size_t channel_marks_limit = 10000;

// Interaction IDs accepted within that window, remembered to refuse a replayed request.
inline constexpr std::size_t interaction_ids_remembered = 100000;

}  // namespace marzipan::discord::defaults
