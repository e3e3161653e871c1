#include "images/redditbooru.hpp"

#include <algorithm>
#include <cstdint>

#include "images/cache.hpp"
#include "images/images.hpp"
#include "images/shared_listing.hpp"
#include "net/https.hpp"
#include "settings.hpp"
#include "util/json_path.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace marzipan::images {
namespace {

// No header of our own: the service is asked as any client would ask it.
net::Request redditbooru_request(const Config& config, std::string url) {
  net::Request request;
  request.url = std::move(url);
  request.timeout = config.request_timeout;
  request.max_redirects = settings::max_redirects;
  request.body_limit = settings::response_body_limit;
  return request;
}

bool is_label_character(char c) {
  return text::is_ascii_alnum(c) || c == '-' || c == '_';
}

std::string random_image(const json::Document& images) {
  const std::size_t count = json::getArrayLen(images);
  if (count == 0) return {};
  const auto r = random::below(static_cast<std::int64_t>(count));
  return usable_link(json::get_text(images, {r, "cdnUrl"}).value_or(""));
}

// The image list of `sub`, with its body to store.
loop::Task<Fetched> fetch_image_list(std::shared_ptr<const Config> config, std::string sub) {
  auto response = co_await answer_to(
      redditbooru_request(*config, "https://" + sub + "." + config->redditbooru_domain +
                                       "/images/?limit=1000"),
      "Error reading response from redditbooru, ");
  if (!response) co_return Fetched{};
  co_return co_await parsed_for_storing(std::move(response->body));
}

}  // namespace

bool usable_as_host_label(std::string_view sub) {
  return !sub.empty() && sub.size() <= 63 &&
         std::all_of(sub.begin(), sub.end(), is_label_character);
}

Started<std::vector<std::string>> load_redditbooru_sources(const Config& config) {
  const net::Response response = net::perform(
      redditbooru_request(config, "https://" + config.redditbooru_domain + "/sources/"));
  if (response.failure == net::Failure::no_response)
    return StartFailure{"Error getting redditbooru sources, ", response.error};
  if (response.failure == net::Failure::reading_body)
    return StartFailure{"Error reading response from redditbooru, ", response.error};
  const json::Document sources = json::parse(response.body);
  const std::size_t count = json::getArrayLen(sources);
  std::vector<std::string> names(count);
  for (std::size_t i = 0; i < count; ++i)
    names[i] = text::to_lower(json::get_text(sources, {i, "title"}).value_or(""));
  return names;
}

loop::Task<std::string> get_redditbooru_image(std::shared_ptr<const Config> config,
                                              std::string sub) {
  if (!usable_as_host_label(sub)) {
    // A stale entry is removed all the same, as for every word that can name one.
    co_await loop::on_pool(fresh_entry, config->cache_location, sub);
    metrics::count_image_lookup(metrics::ImageSource::redditbooru,
                                metrics::ImageOutcome::not_found);
    co_return std::string{};
  }
  // One request: a waiter allows for it and the parse.
  const auto wait_limit = config->request_timeout + settings::listing_parse_allowance;
  const Found found = co_await shared_listing(config->cache_location, sub, wait_limit,
                                              fetch_image_list(config, sub));
  std::string link = found.listing ? random_image(*found.listing) : std::string{};
  count_lookup(metrics::ImageSource::redditbooru, found.from_cache, found.listing, link);
  co_return link;
}

}  // namespace marzipan::images
