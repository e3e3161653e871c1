#include "images/images.hpp"

#include <algorithm>

#include "images/cache.hpp"
#include "images/redditbooru.hpp"
#include "images/subreddit.hpp"
#include "util/task.hpp"

namespace marzipan::images {

std::future<std::string> get_image(std::string sub) {
  return task::start([sub = std::move(sub)] {
    if (!usable_as_file_name(sub)) return std::string{};
    // Decided (and a stale entry removed) before routing, so a failed fetch still leaves no
    // stale entry behind.
    const bool cache_exists = fresh_entry_exists(sub);
    const bool on_redditbooru = std::find(redditbooru_sources.begin(), redditbooru_sources.end(),
                                          sub) != redditbooru_sources.end();
    auto source = on_redditbooru ? get_redditbooru_image(sub, cache_exists)
                                 : get_subreddit_image(sub, cache_exists);
    return source.get();
  });
}

}  // namespace marzipan::images
