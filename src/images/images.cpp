#include "images/images.hpp"

#include <algorithm>
#include <exception>

#include "images/cache.hpp"
#include "images/redditbooru.hpp"
#include "images/subreddit.hpp"

namespace marzipan::images {
namespace {

loop::Task<std::string> find_image(std::string sub) {
  if (!usable_as_file_name(sub)) co_return std::string{};
  // Decided (and a stale entry removed) before routing, so a failed fetch still leaves no stale
  // entry behind.
  auto cached = fresh_entry(sub);
  const bool on_redditbooru = std::find(redditbooru_sources.begin(), redditbooru_sources.end(),
                                        sub) != redditbooru_sources.end();
  if (on_redditbooru) co_return co_await get_redditbooru_image(std::move(sub), cached);
  co_return co_await get_subreddit_image(std::move(sub), cached);
}

}  // namespace

loop::Task<std::string> get_image(std::string sub) {
  try {
    co_return co_await find_image(std::move(sub));
  } catch (...) {
    // A fault anywhere in the lookup is "nothing found"; it is still worth a line.
    loop::report_fault("image lookup", std::current_exception());
  }
  co_return std::string{};
}

}  // namespace marzipan::images
