#include "images/subreddit.hpp"

#include <algorithm>
#include <cstdint>

#include "images/age_restricted.hpp"
#include "images/cache.hpp"
#include "images/defaults.hpp"
#include "images/images.hpp"
#include "images/reddit_feed.hpp"
#include "images/reddit_oauth.hpp"
#include "images/shared_listing.hpp"
#include "net/defaults.hpp"
#include "net/https.hpp"
#include "util/random.hpp"

namespace marzipan::images {
namespace {

bool looks_like_picture(std::string_view post_hint, std::string_view domain) {
  return post_hint == "image" || post_hint == "link" || post_hint == "rich:video" ||
         domain == defaults::reddit_image_host || domain == defaults::imgur_image_host;
}

net::Request logged_out_request(const Config& config, std::string url) {
  net::Request request;
  request.url = std::move(url);
  request.headers.push_back({"User-Agent", std::string(defaults::reddit_user_agent)});
  request.timeout = config.request_timeout;
  request.max_redirects = defaults::max_redirects;
  request.body_limit = net::defaults::response_body_limit;
  return request;
}

std::string subreddit_address(std::string_view host, std::string_view sub) {
  return "https://" + std::string(host) + "/r/" + net::encode_path_segment(sub);
}

constexpr std::string_view reading_error = "Error reading response from reddit, ";

// A listing that holds a restricted post makes its subreddit known to be adult, for its feed.
void note_adult_posts(const boost::asio::any_io_executor& executor, const std::string& sub,
                      const Fetched& fetched) {
  if (fetched.listing && holds_restricted_post(*fetched.listing))
    remember_adult_subreddit(executor, sub, std::chrono::steady_clock::now());
}

// Only a 200 is a listing worth keeping: an error answer stores nothing and is asked again.
loop::Task<Fetched> api_listing(std::shared_ptr<const Config> config, std::string sub) {
  auto response = co_await api_listing_answer(std::move(config), sub);
  if (!response || response->status != 200) co_return Fetched{};
  Fetched fetched = co_await parsed_for_storing(std::move(response->body));
  const auto executor = co_await boost::asio::this_coro::executor;
  note_adult_posts(executor, sub, fetched);
  co_return fetched;
}

// The listing document drawn from the feed of `sub`, when the feed answers with one. The feed
// marks no post: all of them count as restricted when the subreddit is known to be adult.
loop::Task<std::optional<std::string>> feed_listing(std::shared_ptr<const Config> config,
                                                    std::string sub) {
  net::Request request =
      logged_out_request(*config, subreddit_address(config->reddit_web_host, sub) + "/.rss");
  request.body_limit = defaults::reddit_feed_body_limit;
  net::Response response = co_await net::fetch(std::move(request));
  const auto now = std::chrono::steady_clock::now();
  const auto executor = co_await boost::asio::this_coro::executor;
  if (response.ok() && is_age_gate(response.target)) remember_adult_subreddit(executor, sub, now);
  if (!response.ok() || response.status != 200 || is_age_gate(response.target))
    co_return std::nullopt;
  co_return co_await loop::on_pool(listing_from_feed, std::move(response.body),
                                   known_adult_subreddit(executor, sub, now));
}

// The logged-out listing as it has always been asked; when the answer is no listing (Reddit
// blocks logged-out reads), the feed's posts instead, else that answer as it came.
loop::Task<Fetched> logged_out_listing(std::shared_ptr<const Config> config, std::string sub) {
  auto response = co_await answer_to(
      logged_out_request(*config, subreddit_address(config->reddit_web_host, sub) +
                                      "/.json?show=all&limit=100"),
      std::string(reading_error));
  if (!response) co_return Fetched{};
  const auto executor = co_await boost::asio::this_coro::executor;
  if (is_age_gate(response->target))
    remember_adult_subreddit(executor, sub, std::chrono::steady_clock::now());
  const bool refused = response->status != 200;
  Fetched fetched = co_await parsed_for_storing(std::move(response->body));
  fetched.refused = refused;
  note_adult_posts(executor, sub, fetched);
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
  return requests * config.request_timeout + defaults::listing_parse_allowance;
}

// Made outside any coroutine: GCC 12 can corrupt what a lambda made inside one captures.
Draw draws_of(Listing listing) {
  return [listing](random::Source& source, Restricted restricted) {
    return draw_subreddit_image(source, *listing, restricted);
  };
}

}  // namespace

bool is_listing_document(const json::Document& document) {
  auto children = json::get_value(document, {"data", "children"});
  return children && children.value()->is_array();
}

Drawn draw_subreddit_image(random::Source& source, const json::Document& listing,
                           Restricted restricted) {
  const std::int64_t limit = json::get_integer(listing, {"data", "dist"}).value_or(0);
  // A real listing holds at most 100 posts; a larger dist only makes the search endless.
  const std::int64_t draws_allowed = std::min(limit, defaults::listing_draw_limit);
  const auto candidate_at = [&](std::int64_t r) {
    const std::string post_hint =
        json::get_text(listing, {"data", "children", r, "data", "post_hint"}).value_or("");
    const std::string domain =
        json::get_text(listing, {"data", "children", r, "data", "domain"}).value_or("");
    if (!looks_like_picture(post_hint, domain)) return Candidate{};
    const auto post = json::get_value(listing, {"data", "children", r, "data"});
    return Candidate{true, post && marked(*post.value(), "over_18")};
  };
  const auto link_at = [&](std::int64_t r) {
    return usable_link(
        json::get_text(listing, {"data", "children", r, "data", "url"}).value_or(""));
  };
  return draw_pictures(source, limit, draws_allowed, restricted, candidate_at, link_at);
}

std::string pick_subreddit_image(random::Source& source, const json::Document& listing) {
  return draw_subreddit_image(source, listing, Restricted::withheld).link;
}

loop::Task<std::string> get_subreddit_image(std::shared_ptr<const Config> config,
                                            std::string sub, AdmitsRestricted admits) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto wait_limit = fetch_time_limit(*config);
  auto fetch = config->reddit ? api_listing(config, sub) : logged_out_listing(config, sub);
  const Found found = co_await shared_listing(
      listing_store(*config, "subreddit", is_listing_document), sub, wait_limit, std::move(fetch));
  std::string link;
  if (found.listing) link = co_await draw_for_channel(draws_of(found.listing), std::move(admits));
  count_lookup(executor, metrics::ImageSource::subreddit, found.from_cache, found.listing, link,
               found.stale);
  co_return link;
}

}  // namespace marzipan::images
