#include "images/redditbooru.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "images/cache.hpp"
#include "images/defaults.hpp"
#include "images/images.hpp"
#include "images/metrics.hpp"
#include "images/shared_listing.hpp"
#include "images/state.hpp"
#include "net/https.hpp"
#include "util/json_path.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace marzipan::images {
namespace {

// No header of our own: the service is asked as any client would ask it.
net::Request redditbooru_request(const Config& config, std::string url) {
  return net::Request{.url = std::move(url), .timeout = config.request_timeout};
}

bool is_label_character(char c) { return util::text::is_ascii_alnum(c) || c == '-' || c == '_'; }

// The image list of `sub`, with its body to store.
util::loop::Task<Fetched> fetch_image_list(std::shared_ptr<Images::State> images, std::string sub) {
  const Config& config = images->config;
  auto response = co_await answer_to(
      redditbooru_request(
          config, "https://" + sub + "." + config.redditbooru_domain + "/images/?limit=1000"),
      "Error reading response from redditbooru, ");
  if (!response) co_return Fetched{};
  const bool refused = response->status != 200;
  Fetched fetched = co_await parsed_for_storing(std::move(response->body));
  fetched.refused = refused;
  co_return fetched;
}

bool is_image_list(const util::json::Document& document) {
  return document.error.empty() && document.root.is_array();
}

// Made outside any coroutine: GCC 12 can corrupt what a lambda made inside one captures.
Draw draws_of(Listing images) {
  return [images](util::random::Source& source, Restricted restricted, DrawState& state) {
    return draw_redditbooru_image(source, *images, restricted, state);
  };
}

}  // namespace

Drawn draw_redditbooru_image(util::random::Source& source, const util::json::Document& images,
                             Restricted restricted, DrawState& state) {
  const auto count = static_cast<std::int64_t>(util::json::getArrayLen(images));
  const auto image_at = [&](std::int64_t r) -> const boost::json::value& {
    return images.root.get_array()[static_cast<std::size_t>(r)];
  };
  // Every image is a picture, answered by its link (or by nothing, when it has none).
  const auto candidate_at = [&](std::int64_t r) {
    return Candidate{true, marked_restricted(image_at(r), "nsfw"),
                     usable_link(util::json::get_text(images, {r, "cdnUrl"}).value_or(""))};
  };
  if (restricted != Restricted::withheld || state.draws_made == 0) {
    Drawn drawn = draw_pictures(source, count, std::min<std::int64_t>(count, 1), restricted, state,
                                candidate_at);
    if (restricted != Restricted::withheld || !drawn.link.empty()) return drawn;
  }
  // The one draw came upon an image withheld: it is made again among the others.
  std::vector<std::int64_t> others;
  for (std::int64_t r = 0; r < count; ++r) {
    if (!candidate_at(r).restricted)
      others.push_back(r);
    else
      state.passed_over.insert(r);
  }
  Drawn drawn;
  if (!others.empty())
    drawn.link = candidate_at(others[static_cast<std::size_t>(util::random::below(
                                  source, static_cast<std::int64_t>(others.size())))])
                     .answer;
  return drawn;
}

bool usable_as_host_label(std::string_view sub) {
  return !sub.empty() && sub.size() <= 63 &&
         std::all_of(sub.begin(), sub.end(), is_label_character);
}

util::loop::Task<Started<std::vector<std::string>>> load_redditbooru_sources(Config config) {
  const net::Response response = co_await net::fetch(
      redditbooru_request(config, "https://" + config.redditbooru_domain + "/sources/"));
  using Loaded = Started<std::vector<std::string>>;
  if (response.failure == net::Failure::no_response)
    co_return Loaded::failure({"Error getting redditbooru sources, ", response.error});
  if (response.failure == net::Failure::reading_body)
    co_return Loaded::failure({"Error reading response from redditbooru, ", response.error});
  const util::json::Document sources = util::json::parse(response.body);
  const std::size_t count = util::json::getArrayLen(sources);
  std::vector<std::string> names(count);
  for (std::size_t i = 0; i < count; ++i)
    names[i] = util::text::to_lower(util::json::get_text(sources, {i, "title"}).value_or(""));
  co_return names;
}

util::loop::Task<std::string> get_redditbooru_image(std::shared_ptr<Images::State> images,
                                                    std::string sub, AdmitsRestricted admits) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const Config& config = images->config;
  if (!usable_as_host_label(sub)) {
    // A stale entry is removed all the same, as for every word that can name one.
    if (!config.shared) co_await util::loop::on_pool(fresh_entry, config.cache_location, sub);
    count_image_lookup(executor, ImageSource::redditbooru, ImageOutcome::not_found);
    co_return std::string{};
  }
  // One request: a waiter allows for it and the parse.
  const auto wait_limit = config.request_timeout + defaults::listing_parse_allowance;
  const Found found =
      co_await shared_listing(images, listing_store(config, "redditbooru", is_image_list), sub,
                              wait_limit, fetch_image_list(images, sub));
  std::string link;
  if (found.listing) link = co_await draw_for_channel(draws_of(found.listing), std::move(admits));
  count_lookup(executor, ImageSource::redditbooru, found.from_cache, found.listing, link,
               found.stale);
  co_return link;
}

}  // namespace marzipan::images
