#pragma once
// Every fixed value of the bot in one place. Components take the endpoints they talk to as
// parameters; these are the values the shipped binary passes them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marzipan::settings {

using namespace std::chrono_literals;

// The bot itself.
inline constexpr std::string_view bot_name = "Marzipan";
inline constexpr std::string_view version = MARZIPAN_VERSION;
inline constexpr std::string_view source_address = MARZIPAN_SOURCE_ADDRESS;
inline constexpr std::string_view credentials_file = "auth.json";
// A credentials file is a few hundred bytes; a larger one is not one.
inline constexpr std::size_t credentials_file_limit = 1u << 20;

// Discord: REST API base (version 6, JSON) and the gateway query suffix; API v10 on request.
inline constexpr std::string_view discord_api_base = "https://discord.com/api/v6/";
inline constexpr std::string_view gateway_query = "?v=6&encoding=json";
inline constexpr std::string_view discord_api_base_v10 = "https://discord.com/api/v10/";
inline constexpr std::string_view gateway_query_v10 = "?v=10&encoding=json";
// Sharded start-up: shards of one identify bucket start together, one bucket per this pause; a
// spent daily identify budget is waited for, up to a day.
inline constexpr auto identify_bucket_pause = 5s;
inline constexpr auto identify_budget_wait_ceiling = 24h;
inline constexpr std::int64_t max_concurrency_limit = 1024;
inline constexpr std::size_t resume_address_limit = 512;  // bytes of READY's resume_gateway_url
// A graceful stop (with a state directory): the answers in flight get this long, and the gateway
// is closed with "service restart", which, unlike 1000 and 1001, leaves the session resumable.
inline constexpr auto stop_grace = 10s;
inline constexpr auto resume_within = 5min;  // a saved session older than this identifies anew
inline constexpr int graceful_stop_close_code = 1012;
inline constexpr std::size_t saved_session_limit = 64u << 10;  // bytes of a saved session's file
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
inline constexpr int heartbeat_failure_close_code = 4000;  // keeps the session resumable
inline constexpr auto heartbeat_interval_longest = 10min;  // a Hello asking for more is refused
inline constexpr auto rate_limit_margin = 250ms;  // added to X-RateLimit-Reset
inline constexpr int bad_gateway_retries = 3;
inline constexpr auto rate_limit_wait_ceiling = 1h;  // every rate-limit wait is cut to this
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
// Interaction answers have places of their own, so that a queue of replies never holds one past
// its 3 s; with the places above they stay within the connections kept to one host.
inline constexpr std::size_t rest_interactions_at_once = 8;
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

// The status and interactions listener: plain HTTP on the loop. Each request, from its first
// byte to its answer, has its own deadline; connections beyond the cap are closed as they come.
inline constexpr auto listener_request_deadline = 5s;
inline constexpr std::size_t listener_head_limit = 8 * 1024;  // request line and headers
inline constexpr std::size_t status_connections_limit = 64;
// A kept connection waits this long for its next request: longer than the idle time of the
// proxies in front (nginx's 60 s), so the proxy, not the bot, closes an idle one and never
// sends a request into a connection the bot is closing.
inline constexpr auto listener_idle_timeout = 75s;
// Discord keeps connections to an interactions endpoint open and signs each request; a request
// whose signed timestamp is further than this from the local clock counts as replayed.
inline constexpr std::size_t interactions_connections_limit = 1024;
inline constexpr std::size_t interaction_body_limit = 64 * 1024;
inline constexpr auto interaction_timestamp_tolerance = 5min;
// Interaction IDs accepted within that window, remembered to refuse a replayed request.
inline constexpr std::size_t interaction_ids_remembered = 100000;
inline constexpr std::string_view interactions_path = "/interactions";

// Image sources.
inline constexpr std::string_view reddit_web_host = "www.reddit.com";
inline constexpr std::string_view reddit_image_host = "i.redd.it";
inline constexpr std::string_view imgur_image_host = "i.imgur.com";
inline constexpr std::string_view reddit_user_agent = "Marzipan";
inline constexpr std::string_view redditbooru_domain = "redditbooru.com";
// Reddit's API for a registered app: listings on the OAuth host, application-only tokens from
// the web host's token endpoint (client-credentials grant).
inline constexpr std::string_view reddit_oauth_host = "oauth.reddit.com";
inline constexpr std::string_view reddit_token_path = "/api/v1/access_token";
inline constexpr auto reddit_token_refresh_margin = 60s;  // a token is renewed this long before
inline constexpr auto reddit_token_longest_life = 24h;   // a longer expires_in is cut to it
inline constexpr std::size_t reddit_token_length_limit = 4096;
inline constexpr auto reddit_token_retry_pause = 10s;  // after a failed token fetch
// Reddit counts requests in windows of ten minutes; a 429 without a reset waits out one.
inline constexpr auto reddit_rate_limit_window = 600s;
// A subreddit's Atom feed, asked when the logged-out listing is refused; at most this many of
// its entries become posts.
inline constexpr std::size_t reddit_feed_entry_limit = 100;
inline constexpr std::size_t reddit_feed_body_limit = 2u << 20;  // a real feed is ~100 KB
inline constexpr auto image_request_timeout = 5s;
inline constexpr std::int64_t listing_draw_limit = 1000;  // draws per lookup, whatever dist says
// Subreddits known to be adult, for feed pictures: how many names, and for how long each.
inline constexpr std::size_t adult_subreddit_memory = 10000;
inline constexpr std::chrono::hours adult_subreddit_life{24};
inline constexpr long max_redirects = 9;
// HTTPS connections open at once to one host, idle pooled ones included; more requests wait.
inline constexpr std::size_t connections_per_host_limit = 16;
// The most bytes of any HTTPS answer's body, after gzip decoding; a cache entry past it counts
// as not cached.
inline constexpr std::size_t response_body_limit = 8u << 20;

// Application commands: an autocomplete answer offers at most this many words (Discord's limit),
// from an index of at most this many.
inline constexpr std::size_t autocomplete_choice_limit = 25;
inline constexpr std::size_t autocomplete_word_limit = 10000;
// A picture ready within this is an interaction's answer at once; later, the answer is deferred
// (Discord wants one within 3 s) and edited when the picture comes, while the token lives.
inline constexpr auto interaction_answer_at_once = 2s;
inline constexpr auto interaction_token_life = 15min;
inline constexpr auto interaction_callback_window = 3s;  // Discord's wait for the first answer
// Discord's limit on an interaction's text; a longer option value is treated as not found.
inline constexpr std::size_t interaction_text_limit = 6000;

// Response cache.
inline constexpr std::string_view cache_location = "cache/";
inline constexpr std::chrono::seconds cache_time = 3h;
// cache/ is swept of stale entries at start-up and then this often, and held under this many
// bytes of entries, the oldest removed first.
inline constexpr auto cache_sweep_interval = 1h;
inline constexpr std::size_t cache_size_limit = 256u << 20;
// A store that fails prints one line per kind of failure (step and error) at most this often;
// every failure is counted.
inline constexpr auto store_failure_line_interval = 1min;
// A lookup waiting for another lookup's fetch of the same word waits at most as long as its own
// fetch could take: the time limits of the requests it would make, and this for the parse.
inline constexpr auto listing_parse_allowance = 2s;
// Parsed listings kept in memory: the most recently used, up to this many and this many body
// bytes in all. A parsed listing takes about two and a half times its body's size, so 4 MB of
// bodies (ten 400 KB listings) hold about 10 MB.
inline constexpr std::size_t listing_memo_entries = 32;
inline constexpr std::size_t listing_memo_bytes = 4u << 20;

}  // namespace marzipan::settings
