// The listing draw on hostile listings: whatever data.dist and the posts say, the draw ends and
// answers either nothing or the url of one of the listing's posts, free of control characters.
#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "images/subreddit.hpp"
#include "util/json_path.hpp"
#include "util/random.hpp"

namespace {

using namespace marzipan;

// With `unrestricted`: of a post whose over_18 is not true.
bool is_url_of_a_post(const json::Document& listing, const std::string& url,
                      bool unrestricted = false) {
  const auto posts = json::get_value(listing, {"data", "children"});
  if (!posts || !posts.value()->is_array()) return false;
  const std::size_t count = posts.value()->get_array().size();
  for (std::size_t i = 0; i < count; ++i) {
    if (json::get_text(listing, {"data", "children", i, "data", "url"}).value_or("") != url)
      continue;
    const auto post = json::get_value(listing, {"data", "children", i, "data"});
    if (!unrestricted || !post || !images::marked(*post.value(), "over_18")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  random::Source source;
  random::seed(source, size);  // the same input draws the same posts again
  const json::Document listing = json::parse(fuzz::as_text(data, size));
  const std::string url = images::pick_subreddit_image(source, listing);
  FUZZ_CHECK(url.size() <= size);
  // Where restricted pictures are withheld, the answer is a post that is not restricted.
  if (!url.empty()) FUZZ_CHECK(is_url_of_a_post(listing, url, true));
  // A draw that stops to ask answers nothing yet.
  const images::Drawn asking =
      images::draw_subreddit_image(source, listing, images::Restricted::ask);
  FUZZ_CHECK(!asking.must_ask || asking.link.empty());
  if (url.empty()) return 0;
  FUZZ_CHECK(std::none_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  }));
  return 0;
}
