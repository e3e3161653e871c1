#include "images/subreddit.hpp"

#include <algorithm>
#include <cstdint>

#include "auth.hpp"
#include "images/cache.hpp"
#include "images/images.hpp"
#include "images/reddit_feed.hpp"
#include "images/reddit_oauth.hpp"
#include "net/https.hpp"
#include "settings.hpp"
#include "util/random.hpp"

namespace marzipan::images {
namespace {

bool looks_like_picture(std::string_view post_hint, std::string_view domain) {
  return post_hint == "image" || post_hint == "link" || post_hint == "rich:video" ||
         domain == settings::reddit_image_host || domain == settings::imgur_image_host;
}

net::Request logged_out_request(std::string url) {
  net::Request request;
  request.url = std::move(url);
  request.headers.push_back({"User-Agent", std::string(settings::reddit_user_agent)});
  request.timeout = endpoints.request_timeout;
  request.max_redirects = settings::max_redirects;
  request.body_limit = settings::response_body_limit;
  return request;
}

std::string subreddit_address(std::string_view host, std::string_view sub) {
  return "https://" + std::string(host) + "/r/" + net::encode_path_segment(sub);
}

constexpr std::string_view reading_error = "Error reading response from reddit, ";

// Only a 200 is a listing worth keeping: an error answer stores nothing and is asked again.
loop::Task<Listing> api_listing(RedditApp app, std::string sub) {
  auto response = co_await api_listing_answer(std::move(app), sub);
  if (!response || response->status != 200) co_return nullptr;
  co_return co_await store_and_parse(std::move(sub), std::move(response->body));
}

// The listing document drawn from the feed of `sub`, when the feed answers with one.
loop::Task<std::optional<std::string>> feed_listing(std::string_view sub) {
  net::Request request = logged_out_request(subreddit_address(endpoints.reddit_web_host, sub) +
                                            "/.rss");
  request.body_limit = settings::reddit_feed_body_limit;
  const net::Response response = co_await net::fetch(std::move(request));
  if (!response.ok() || response.status != 200) co_return std::nullopt;
  co_return co_await loop::on_pool(listing_from_feed, std::string_view(response.body));
}

// The logged-out listing as it has always been asked; when the answer is no listing (Reddit
// blocks logged-out reads), the feed's posts instead, else that answer as it came.
loop::Task<Listing> logged_out_listing(std::string sub) {
  auto response = co_await answer_to(
      logged_out_request(subreddit_address(endpoints.reddit_web_host, sub) +
                         "/.json?show=all&limit=100"),
      reading_error);
  if (!response) co_return nullptr;
  Listing parsed = co_await loop::on_pool(parse_listing, std::string_view(response->body));
  if (!is_listing_document(*parsed)) {
    if (auto from_feed = co_await feed_listing(sub))
      co_return co_await store_and_parse(std::move(sub), std::move(*from_feed));
  }
  co_await store_listing(std::move(sub), std::move(response->body), parsed);
  co_return parsed;
}

}  // namespace

bool is_listing_document(const json::Document& document) {
  auto children = json::get_value(document, {"data", "children"});
  return children && children.value()->is_array();
}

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
  Listing listing;
  if (cached)
    listing = co_await cached_listing(sub, *cached);
  else if (auth.reddit)
    listing = co_await api_listing(*auth.reddit, sub);
  else
    listing = co_await logged_out_listing(sub);
  std::string link = listing ? pick_subreddit_image(*listing) : std::string{};
  count_lookup(metrics::ImageSource::subreddit, cached.has_value(), listing, link);
  co_return link;
}

}  // namespace marzipan::images
