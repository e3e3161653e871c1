#include "images/subreddit.hpp"

#include <algorithm>
#include <cstdint>

#include "images/cache.hpp"
#include "images/images.hpp"
#include "net/https.hpp"
#include "settings.hpp"
#include "util/random.hpp"

namespace marzipan::images {
namespace {

bool looks_like_picture(std::string_view post_hint, std::string_view domain) {
  return post_hint == "image" || post_hint == "link" || post_hint == "rich:video" ||
         domain == settings::reddit_image_host || domain == settings::imgur_image_host;
}

}  // namespace

std::string pick_subreddit_image(const json::Document& listing) {
  const std::int64_t limit = json::get_integer(listing, {"data", "dist"}).value_or(0);
  // A real listing holds at most 100 posts; a larger dist only makes the search endless.
  const std::int64_t draws_allowed = std::min(limit, settings::listing_draw_limit);
  for (std::int64_t draws = 0; draws < draws_allowed; ++draws) {
    const std::int64_t r = random::below(limit);
    const std::string post_hint =
        json::get_text(listing, {"data", "children", r, "data", "post_hint"}).value_or("");
    const std::string domain =
        json::get_text(listing, {"data", "children", r, "data", "domain"}).value_or("");
    if (looks_like_picture(post_hint, domain))
      return usable_link(
          json::get_text(listing, {"data", "children", r, "data", "url"}).value_or(""));
  }
  return {};
}

loop::Task<std::string> get_subreddit_image(std::string sub, std::optional<EntryIdentity> cached) {
  net::Request request;
  request.url = "https://" + endpoints.reddit_web_host + "/r/" + net::encode_path_segment(sub) +
                "/.json?show=all&limit=100";
  request.headers.push_back({"User-Agent", std::string(settings::reddit_user_agent)});
  request.timeout = endpoints.request_timeout;
  request.max_redirects = settings::max_redirects;
  request.body_limit = settings::response_body_limit;
  const Listing listing = co_await listing_of(std::move(sub), cached, std::move(request),
                                              "Error reading response from reddit, ");
  co_return listing ? pick_subreddit_image(*listing) : std::string{};
}

}  // namespace marzipan::images
