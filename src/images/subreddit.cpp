#include "images/subreddit.hpp"

#include <algorithm>
#include <cstdint>

#include "images/cache.hpp"
#include "images/images.hpp"
#include "images/reddit_feed.hpp"
#include "images/reddit_oauth.hpp"
#include "images/shared_listing.hpp"
#include "net/https.hpp"
#include "settings.hpp"
#include "util/random.hpp"

namespace marzipan::images {
namespace {

bool looks_like_picture(std::string_view post_hint, std::string_view domain) {
  return post_hint == "image" || post_hint == "link" || post_hint == "rich:video" ||
         domain == settings::reddit_image_host || domain == settings::imgur_image_host;
}

net::Request logged_out_request(const Config& config, std::string url) {
  net::Request request;
  request.url = std::move(url);
  request.headers.push_back({"User-Agent", std::string(settings::reddit_user_agent)});
  request.timeout = config.request_timeout;
  request.max_redirects = settings::max_redirects;
  request.body_limit = settings::response_body_limit;
  return request;
}

std::string subreddit_address(std::string_view host, std::string_view sub) {
  return "https://" + std::string(host) + "/r/" + net::encode_path_segment(sub);
}

constexpr std::string_view reading_error = "Error reading response from reddit, ";

// Only a 200 is a listing worth keeping: an error answer stores nothing and is asked again.
loop::Task<Fetched> api_listing(std::shared_ptr<const Config> config, std::string sub) {
  auto response = co_await api_listing_answer(std::move(config), std::move(sub));
  if (!response || response->status != 200) co_return Fetched{};
  co_return co_await parsed_for_storing(std::move(response->body));
}

// The listing document drawn from the feed of `sub`, when the feed answers with one.
loop::Task<std::optional<std::string>> feed_listing(std::shared_ptr<const Config> config,
                                                    std::string sub) {
  net::Request request =
      logged_out_request(*config, subreddit_address(config->reddit_web_host, sub) + "/.rss");
  request.body_limit = settings::reddit_feed_body_limit;
  net::Response response = co_await net::fetch(std::move(request));
  if (!response.ok() || response.status != 200) co_return std::nullopt;
  co_return co_await loop::on_pool(listing_from_feed, std::move(response.body));
}

// The logged-out listing as it has always been asked; when the answer is no listing (Reddit
// blocks logged-out reads), the feed's posts instead, else that answer as it came.
loop::Task<Fetched> logged_out_listing(std::shared_ptr<const Config> config, std::string sub) {
  auto response = co_await answer_to(
      logged_out_request(*config, subreddit_address(config->reddit_web_host, sub) +
                                      "/.json?show=all&limit=100"),
      std::string(reading_error));
  if (!response) co_return Fetched{};
  const bool refused = response->status != 200;
  Fetched fetched = co_await parsed_for_storing(std::move(response->body));
  fetched.refused = refused;
  if (!is_listing_document(*fetched.listing)) {
    if (auto from_feed = co_await feed_listing(std::move(config), std::move(sub)))
      co_return co_await parsed_for_storing(std::move(*from_feed));
  }
  co_return fetched;
}

// How long a lookup waits for another's fetch of the same word: as long as its own could take.
std::chrono::milliseconds fetch_time_limit(const Config& config) {
  // With an app: the token and the listing, twice after a refused token. Logged out: the
  // listing, then the feed.
  const int requests = config.reddit ? 4 : 2;
  return requests * config.request_timeout + settings::listing_parse_allowance;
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

loop::Task<std::string> get_subreddit_image(std::shared_ptr<const Config> config,
                                            std::string sub) {
  const auto wait_limit = fetch_time_limit(*config);
  auto fetch = config->reddit ? api_listing(config, sub) : logged_out_listing(config, sub);
  const Found found = co_await shared_listing(
      listing_store(*config, "subreddit", is_listing_document), sub, wait_limit, std::move(fetch));
  std::string link = found.listing ? pick_subreddit_image(*found.listing) : std::string{};
  count_lookup(metrics::ImageSource::subreddit, found.from_cache, found.listing, link, found.stale);
  co_return link;
}

}  // namespace marzipan::images
