#pragma once
// Image lookup: a word becomes one picture link, from a redditbooru source or a subreddit, with
// listings cached on disk.
#include <chrono>
#include <string>
#include <vector>

#include "settings.hpp"
#include "util/loop.hpp"

namespace marzipan::images {

// Where the sources send their requests. Process-wide; a test aims it before any request starts.
struct Endpoints {
  std::string reddit_web_host{settings::reddit_web_host};  // listings, feeds, the token endpoint
  std::string reddit_oauth_host{settings::reddit_oauth_host};  // listings for a Reddit app
  std::string redditbooru_domain{settings::redditbooru_domain};
  std::chrono::milliseconds request_timeout{settings::image_request_timeout};
};
inline Endpoints endpoints;

// The cache directory, ending in "/"; an entry is this path followed by the word.
inline std::string cache_location{settings::cache_location};
// An entry at most this old is fresh.
inline constexpr std::chrono::seconds cache_time = settings::cache_time;
// The redditbooru source names, lower-cased, in the service's order. Filled once at start-up.
inline std::vector<std::string> redditbooru_sources;

// Start-up: loads the redditbooru source list, or stops the process (status 2).
void build_redditbooru_sources();
// Start-up: makes the cache directory when it does not exist; failures are ignored.
void make_cache_directory();
// Start-up: sweeps the cache directory now and then hourly, on the loop (file work on the pool).
void start_cache_sweeps();
// One picture link for `sub`, or the empty text: exactly one text on every path, a fault, an
// exception and a cancellation included. Awaited on the loop.
loop::Task<std::string> get_image(std::string sub);

}  // namespace marzipan::images
