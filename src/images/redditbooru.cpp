#include "images/redditbooru.hpp"

#include <algorithm>
#include <cstdint>

#include "console.hpp"
#include "images/cache.hpp"
#include "images/images.hpp"
#include "net/https.hpp"
#include "settings.hpp"
#include "util/json_path.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace marzipan::images {
namespace {

// No header of our own: the service is asked as any client would ask it.
net::Request redditbooru_request(std::string url) {
  net::Request request;
  request.url = std::move(url);
  request.timeout = endpoints.request_timeout;
  request.max_redirects = settings::max_redirects;
  request.body_limit = settings::response_body_limit;
  return request;
}

bool is_label_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string random_image(const json::Document& images) {
  const std::size_t count = json::getArrayLen(images);
  if (count == 0) return {};
  const auto r = random::below(static_cast<std::int64_t>(count));
  return usable_link(json::get_text(images, {r, "cdnUrl"}).value_or(""));
}

}  // namespace

bool usable_as_host_label(std::string_view sub) {
  return !sub.empty() && sub.size() <= 63 &&
         std::all_of(sub.begin(), sub.end(), is_label_character);
}

void build_redditbooru_sources() {
  const net::Response response =
      net::perform(redditbooru_request("https://" + endpoints.redditbooru_domain + "/sources/"));
  if (response.failure == net::Failure::no_response)
    stop_abnormally("Error getting redditbooru sources, ", response.error);
  if (response.failure == net::Failure::reading_body)
    stop_abnormally("Error reading response from redditbooru, ", response.error);
  const json::Document sources = json::parse(response.body);
  const std::size_t count = json::getArrayLen(sources);
  redditbooru_sources.assign(count, std::string{});
  for (std::size_t i = 0; i < count; ++i)
    redditbooru_sources[i] = text::to_lower(json::get_text(sources, {i, "title"}).value_or(""));
}

loop::Task<std::string> get_redditbooru_image(std::string sub,
                                              std::optional<EntryIdentity> cached) {
  if (!usable_as_host_label(sub)) {
    metrics::count_image_lookup(metrics::ImageSource::redditbooru,
                                metrics::ImageOutcome::not_found);
    co_return std::string{};
  }
  auto request = redditbooru_request("https://" + sub + "." + endpoints.redditbooru_domain +
                                     "/images/?limit=1000");
  const Listing images = co_await listing_of(std::move(sub), cached, std::move(request),
                                             "Error reading response from redditbooru, ");
  std::string link = images ? random_image(*images) : std::string{};
  count_lookup(metrics::ImageSource::redditbooru, cached.has_value(), images, link);
  co_return link;
}

}  // namespace marzipan::images
