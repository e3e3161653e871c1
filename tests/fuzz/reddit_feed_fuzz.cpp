// A subreddit feed with hostile contents: either no listing, or a listing
// document the source can draw from, with at most the entry limit of posts,
// each an http(s) link (escaped as Reddit's logged-out listing escapes it) and
// its host.
#include <string>

#include "fuzz_check.hpp"
#include "images/defaults.hpp"
#include "images/reddit_feed.hpp"
#include "images/subreddit.hpp"
#include "util/json_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marzipan;
  const std::string_view feed = fuzz::as_text(data, size);
  if (auto anchor = images::link_anchor(feed)) FUZZ_CHECK(anchor->size() <= size);
  const auto listing = images::listing_from_feed(feed);
  if (!listing) return 0;
  const util::json::Document document = util::json::parse(*listing);
  FUZZ_CHECK(document.error.empty());
  FUZZ_CHECK(images::is_listing_document(document));
  const std::int64_t dist = util::json::get_integer(document, {"data", "dist"}).value_or(-1);
  FUZZ_CHECK(dist >= 0 &&
             dist <= static_cast<std::int64_t>(images::defaults::reddit_feed_entry_limit));
  for (std::int64_t r = 0; r < dist; ++r) {
    const auto url = util::json::get_text(document, {"data", "children", r, "data", "url"});
    const auto domain = util::json::get_text(document, {"data", "children", r, "data", "domain"});
    FUZZ_CHECK(url && domain && !domain.value().empty());
    // The link is written with Reddit's legacy escaping, as the logged-out listing's are.
    FUZZ_CHECK(images::link_host(images::decode_legacy_escapes(url.value())) == domain.value());
  }
  util::random::Source source;
  images::pick_subreddit_image(source, document);
  return 0;
}
