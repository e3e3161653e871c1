#pragma once
// Image lookup: a word becomes one picture link, from a redditbooru source or a subreddit, with
// listings cached on disk.
#include <future>
#include <string>
#include <vector>

namespace marzipan::images {

// Start-up: loads the redditbooru source list, or stops the process (status 2).
void build_redditbooru_sources();
// Start-up: makes the cache directory when it does not exist; failures are ignored.
void make_cache_directory();
// Hands back at once a channel that later yields one picture link, or the empty text.
std::future<std::string> get_image(std::string sub);

}  // namespace marzipan::images
