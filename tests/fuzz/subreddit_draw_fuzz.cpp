// The listing draw on hostile listings: whatever data.dist and the posts say, the draw ends and
// answers either nothing or a whole link of one of the listing's posts (its url, on Reddit's host
// when relative, or a picture of its gallery), free of control characters and within one message.
#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "images/reddit_feed.hpp"
#include "images/subreddit.hpp"
#include "util/json_path.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace {

using namespace marzipan;

// Whether `link` is what `post` can be answered with.
bool answers_post(const boost::json::value& post, std::string_view link) {
  const auto* object = post.if_object();
  if (object == nullptr) return false;
  if (const auto* url = object->if_contains("url"); url != nullptr && url->is_string()) {
    const std::string_view text = url->get_string();
    if (link == text || link == "https://www.reddit.com" + std::string(text)) return true;
  }
  const auto* media = object->if_contains("media_metadata");
  constexpr std::string_view gallery_host = "https://i.redd.it/";
  if (media == nullptr || !media->is_object() || !link.starts_with(gallery_host)) return false;
  const std::string_view file = link.substr(gallery_host.size());
  return media->get_object().contains(file.substr(0, file.find('.')));
}

// With `unrestricted`: of a post that is not age-restricted.
bool is_link_of_a_post(const util::json::Document& listing, std::string_view link,
                       bool unrestricted) {
  if (link.starts_with("||") && link.ends_with("||") && link.size() >= 4)
    link = link.substr(2, link.size() - 4);
  const auto posts = util::json::get_value(listing, {"data", "children"});
  if (!posts || !posts.value()->is_array()) return false;
  return std::any_of(posts.value()->get_array().begin(), posts.value()->get_array().end(),
                     [&](const boost::json::value& child) {
                       const auto* data =
                           child.is_object() ? child.get_object().if_contains("data") : nullptr;
                       return data != nullptr && answers_post(*data, link) &&
                              (!unrestricted || !images::is_restricted_post(*data));
                     });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  util::random::Source source;
  util::random::seed(source, size);  // the same input draws the same posts again
  const util::json::Document listing = util::json::parse(fuzz::as_text(data, size));
  const std::string link = images::pick_subreddit_image(source, listing);
  // Where restricted pictures are withheld, the answer is of a post that is not restricted.
  if (!link.empty()) FUZZ_CHECK(is_link_of_a_post(listing, link, true));
  // A draw that stops to ask answers nothing yet.
  images::DrawState state;
  const images::Drawn asking =
      images::draw_subreddit_image(source, listing, images::Restricted::ask, state, {});
  FUZZ_CHECK(!asking.held_for_channel || asking.link.empty());
  if (asking.held_for_channel)
    FUZZ_CHECK(is_link_of_a_post(listing, *asking.held_for_channel, false));
  if (link.empty()) return 0;
  FUZZ_CHECK(!util::text::has_control(link));
  FUZZ_CHECK(util::text::characters(link) <= 2000);
  const std::string_view bare = link.starts_with("||") ? std::string_view(link).substr(2) : link;
  FUZZ_CHECK(!images::link_host(bare).empty());
  return 0;
}
