#include "images/subreddit.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "images/age_restricted.hpp"
#include "images/cache.hpp"
#include "images/defaults.hpp"
#include "images/images.hpp"
#include "images/metrics.hpp"
#include "images/reddit_feed.hpp"
#include "images/reddit_oauth.hpp"
#include "images/shared_listing.hpp"
#include "images/state.hpp"
#include "net/https.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace marzipan::images {
namespace {

const boost::json::value* member(const boost::json::value& object, std::string_view name) {
  const auto* members = object.if_object();
  return members != nullptr ? members->if_contains(name) : nullptr;
}

std::optional<std::string_view> text_member(const boost::json::value& object,
                                            std::string_view name) {
  const auto* value = member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

bool is_true(const boost::json::value* value) {
  return value != nullptr && value->is_bool() && value->get_bool();
}

// Reddit's media IDs are short runs of letters and digits; nothing else goes into a link.
bool is_media_id(std::string_view id) {
  return !id.empty() && id.size() <= defaults::media_id_length_limit &&
         std::all_of(id.begin(), id.end(), util::text::is_ascii_alnum);
}

// The file extension of i.redd.it's copy of a gallery picture of `type`.
std::optional<std::string_view> picture_extension(std::string_view type) {
  if (type == "image/jpg" || type == "image/jpeg") return "jpg";
  if (type == "image/png") return "png";
  if (type == "image/gif") return "gif";
  if (type == "image/webp") return "webp";
  return std::nullopt;
}

bool looks_like_picture(std::string_view post_hint, std::string_view domain) {
  return post_hint == "image" || post_hint == "link" || post_hint == "rich:video" ||
         domain == defaults::reddit_image_host || domain == defaults::imgur_image_host;
}

net::Request logged_out_request(const Config& config, std::string url) {
  net::Request request{.url = std::move(url), .timeout = config.request_timeout};
  request.headers.push_back({"User-Agent", std::string(defaults::reddit_user_agent)});
  return request;
}

std::string subreddit_address(std::string_view host, std::string_view sub) {
  return "https://" + std::string(host) + "/r/" + net::encode_path_segment(sub);
}

constexpr std::string_view reading_error = "Error reading response from reddit, ";

// A listing that holds a restricted post makes its subreddit known to be adult, for its feed.
util::loop::Task<void> note_adult_posts(std::shared_ptr<Images::State> images, std::string sub,
                                        Listing listing) {
  if (listing && holds_restricted_post(*listing))
    co_await note_adult_subreddit(std::move(images), std::move(sub));
}

// Only a 200 is a listing worth keeping: an error answer stores nothing and is asked again.
util::loop::Task<Fetched> api_listing(std::shared_ptr<Images::State> images, std::string sub) {
  auto response = co_await api_listing_answer(images, sub);
  if (!response || response->status != 200) co_return Fetched{};
  Fetched fetched = co_await parsed_for_storing(std::move(response->body));
  co_await note_adult_posts(std::move(images), std::move(sub), fetched.listing);
  co_return fetched;
}

// The listing document drawn from the feed of `sub`, when the feed answers with one. The feed
// marks no post: the subreddit's standing decides when its posts are drawn.
util::loop::Task<std::optional<std::string>> feed_listing(std::shared_ptr<Images::State> images,
                                                          std::string sub) {
  net::Request request = logged_out_request(
      images->config, subreddit_address(images->config.reddit_web_host, sub) + "/.rss");
  request.body_limit = defaults::reddit_feed_body_limit;
  net::Response response = co_await net::fetch(std::move(request));
  if (response.ok() && is_age_gate(response.target)) co_await note_adult_subreddit(images, sub);
  if (!response.ok() || response.status != 200 || is_age_gate(response.target))
    co_return std::nullopt;
  co_return co_await util::loop::on_pool(listing_from_feed, std::move(response.body));
}

// The logged-out listing as it has always been asked; when the answer is no listing (Reddit
// blocks logged-out reads), the feed's posts instead, else that answer as it came.
util::loop::Task<Fetched> logged_out_listing(std::shared_ptr<Images::State> images,
                                             std::string sub) {
  auto response = co_await answer_to(
      logged_out_request(images->config, subreddit_address(images->config.reddit_web_host, sub) +
                                             "/.json?show=all&limit=100"),
      std::string(reading_error));
  if (!response) co_return Fetched{};
  if (is_age_gate(response->target)) co_await note_adult_subreddit(images, sub);
  const bool refused = response->status != 200;
  Fetched fetched = co_await parsed_for_storing(std::move(response->body));
  fetched.refused = refused;
  fetched.links_escaped = true;
  co_await note_adult_posts(images, sub, fetched.listing);
  if (!is_listing_document(*fetched.listing)) {
    if (auto from_feed = co_await feed_listing(std::move(images), std::move(sub))) {
      Fetched feed = co_await parsed_for_storing(std::move(*from_feed));
      feed.links_escaped = true;  // written as the logged-out listing is
      co_return feed;
    }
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
Draw draws_of(Listing listing, ListingRules rules) {
  return [listing, rules](util::random::Source& source, Restricted restricted, DrawState& state) {
    return draw_subreddit_image(source, *listing, restricted, state, rules);
  };
}

}  // namespace

bool is_listing_document(const util::json::Document& document) {
  auto children = util::json::get_value(document, {"data", "children"});
  return children && children.value()->is_array();
}

std::string decode_legacy_escapes(std::string_view text) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto entity = std::find_if(std::begin(entities), std::end(entities), [&](const auto& e) {
      return text.substr(i).starts_with(e.first);
    });
    if (entity == std::end(entities)) {
      decoded += text[i];
      continue;
    }
    decoded += entity->second;
    i += entity->first.size() - 1;
  }
  return decoded;
}

namespace {

std::optional<std::string> whole_link(std::string_view url, const ListingRules& rules) {
  std::string link = rules.links_escaped ? decode_legacy_escapes(url) : std::string(url);
  // A path on Reddit's own site, as a crosspost of a profile post links.
  if (link.starts_with('/') && !link.starts_with("//"))
    link = "https://" + std::string(rules.web_host) + link;
  if (util::text::has_control(link) || link_host(link).empty()) return std::nullopt;
  return link;
}

std::optional<std::string> gallery_link(util::random::Source& source,
                                        const boost::json::value& post) {
  const auto* media = member(post, "media_metadata");
  if (media == nullptr || !media->is_object()) return std::nullopt;
  // The gallery's own order where it gives one, else the order of its media; a real gallery
  // holds at most 20.
  std::vector<std::string_view> order;
  const auto* gallery = member(post, "gallery_data");
  const auto* items = gallery != nullptr ? member(*gallery, "items") : nullptr;
  if (items != nullptr && items->is_array()) {
    for (const auto& item : items->get_array()) {
      if (order.size() == defaults::gallery_item_limit) break;
      if (const auto id = text_member(item, "media_id")) order.push_back(*id);
    }
  } else {
    for (const auto& entry : media->get_object()) {
      if (order.size() == defaults::gallery_item_limit) break;
      order.push_back(entry.key());
    }
  }
  std::vector<std::string> pictures;
  for (const std::string_view id : order) {
    const auto* item = is_media_id(id) ? media->get_object().if_contains(id) : nullptr;
    if (item == nullptr) continue;
    const auto status = text_member(*item, "status");
    const auto kind = text_member(*item, "e");
    const auto type = text_member(*item, "m");
    const auto extension = type ? picture_extension(*type) : std::nullopt;
    if (status != "valid" || !(kind == "Image" || kind == "AnimatedImage") || !extension) continue;
    pictures.push_back("https://" + std::string(defaults::reddit_image_host) + "/" +
                       std::string(id) + "." + std::string(*extension));
  }
  if (pictures.empty()) return std::nullopt;
  return pictures[static_cast<std::size_t>(
      util::random::below(source, static_cast<std::int64_t>(pictures.size())))];
}

Candidate subreddit_candidate(util::random::Source& source, const boost::json::value& post,
                              const ListingRules& rules) {
  std::optional<std::string> link;
  if (is_true(member(post, "is_gallery"))) {
    link = gallery_link(source, post);
  } else {
    const std::string_view post_hint = text_member(post, "post_hint").value_or("");
    const std::string_view domain = text_member(post, "domain").value_or("");
    const auto url = text_member(post, "url");
    if (looks_like_picture(post_hint, domain) && url) link = whole_link(*url, rules);
  }
  if (!link) return Candidate{};
  const bool spoiler = is_true(member(post, "spoiler"));
  // Discord's spoiler markup hides the preview until the picture is clicked.
  if (spoiler && link->find("||") != std::string::npos) return Candidate{};
  std::string answer = spoiler ? "||" + *link + "||" : std::move(*link);
  // A link that does not fit one message is never cut: it does not qualify.
  if (util::text::characters(answer) > defaults::answer_length_limit) return Candidate{};
  // A feed post carries no mark of its own: the subreddit's decides.
  const bool restricted =
      is_restricted_post(post) || (rules.unmarked_restricted && member(post, "over_18") == nullptr);
  return Candidate{true, restricted, std::move(answer)};
}

}  // namespace

Drawn draw_subreddit_image(util::random::Source& source, const util::json::Document& listing,
                           Restricted restricted, DrawState& state, const ListingRules& rules) {
  const std::int64_t limit = util::json::get_integer(listing, {"data", "dist"}).value_or(0);
  // A real listing holds at most 100 posts; a larger dist only makes the search endless.
  const std::int64_t draws_allowed = std::min(limit, defaults::listing_draw_limit);
  const auto candidate_at = [&](std::int64_t r) {
    const auto post = util::json::get_value(listing, {"data", "children", r, "data"});
    if (!post || !post.value()->is_object()) return Candidate{};
    return subreddit_candidate(source, *post.value(), rules);
  };
  return draw_pictures(source, limit, draws_allowed, restricted, state, candidate_at);
}

std::string pick_subreddit_image(util::random::Source& source, const util::json::Document& listing,
                                 const ListingRules& rules) {
  DrawState state;
  return draw_subreddit_image(source, listing, Restricted::withheld, state, rules).link;
}

bool holds_unmarked_post(const util::json::Document& listing) {
  const auto children = util::json::get_value(listing, {"data", "children"});
  if (!children || !children.value()->is_array()) return false;
  const auto& posts = children.value()->get_array();
  return std::any_of(posts.begin(), posts.end(), [](const boost::json::value& child) {
    const auto* post = member(child, "data");
    return post != nullptr && post->is_object() && member(*post, "over_18") == nullptr;
  });
}

util::loop::Task<std::string> get_subreddit_image(std::shared_ptr<Images::State> images,
                                                  std::string sub, AdmitsRestricted admits) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const Config& config = images->config;
  const auto wait_limit = fetch_time_limit(config);
  auto fetch = config.reddit ? api_listing(images, sub) : logged_out_listing(images, sub);
  // Reddit escapes & < > and " in the texts of the logged-out listing, not in the API's.
  const bool escaped_route = !config.reddit;
  const Found found = co_await shared_listing(
      images, listing_store(config, "subreddit", is_listing_document, escaped_route), sub,
      wait_limit, std::move(fetch));
  std::string link;
  if (found.listing) {
    ListingRules rules{config.reddit_web_host, found.links_escaped};
    // Judged by what this process (and the fleet) knows now, not when the listing was stored.
    if (holds_unmarked_post(*found.listing))
      rules.unmarked_restricted = co_await is_adult_subreddit(images, sub);
    link = co_await draw_for_channel(draws_of(found.listing, rules), std::move(admits));
  }
  count_lookup(executor, ImageSource::subreddit, found.from_cache, found.listing, link,
               found.stale);
  co_return link;
}

}  // namespace marzipan::images
