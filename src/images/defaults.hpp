#pragma once
// The picture lookup's defaults: the values its components take unless given others.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marzipan::images::defaults {

using namespace std::chrono_literals;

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
inline constexpr auto reddit_token_longest_life = 24h;    // a longer expires_in is cut to it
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
// An answer must fit one Discord message, these many characters; a longer link never qualifies.
inline constexpr std::size_t answer_length_limit = 2000;
// A gallery's pictures looked at, and the longest media ID taken into a link.
inline constexpr std::size_t gallery_item_limit = 100;
inline constexpr std::size_t media_id_length_limit = 32;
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

// Subreddits known to be adult, for feed pictures: how many names, and for how long each.
inline constexpr std::size_t adult_subreddit_memory = 10000;
inline constexpr std::chrono::hours adult_subreddit_life{24};

}  // namespace marzipan::images::defaults
