#pragma once
// The default image source: a word is a subreddit, and the answer is the link of a random post of
// its listing that looks like a picture.
#include <memory>
#include <string>
#include <string_view>

#include "images/age_restricted.hpp"
#include "images/defaults.hpp"
#include "images/images.hpp"
#include "util/json_path.hpp"
#include "util/loop.hpp"

namespace marzipan::images {

// From the fresh cache entry of `sub` when there is one. Without one, the listing comes from
// Reddit's API when the configuration of `images` holds a Reddit app, else from the logged-out
// listing or, when that is refused, the subreddit's feed. An age-restricted post qualifies only
// when `admits` says so.
util::loop::Task<std::string> get_subreddit_image(std::shared_ptr<Images::State> images,
                                                  std::string sub, AdmitsRestricted admits = {});

// How the posts of one listing are read.
struct ListingRules {
  std::string_view web_host = defaults::reddit_web_host;  // a relative link is on this host
  bool links_escaped = false;  // texts carry Reddit's legacy escaping of & < > and "
  // Whether a post without an over_18 of its own (a feed's) is restricted: the subreddit is adult.
  bool unmarked_restricted = false;
};

// The draws left of data,dist (1,000 at most) from `source`, as `state` stands. A post qualifies
// when Reddit hints it is a picture or it links to an image host, or it is a gallery with a
// picture; and its answer is a whole http(s) link that fits one message, a spoiler's inside
// Discord's spoiler markup. A restricted post is handled as `restricted` says.
Drawn draw_subreddit_image(util::random::Source& source, const util::json::Document& listing,
                           Restricted restricted, DrawState& state, const ListingRules& rules);
// A fresh draw where restricted pictures never qualify.
std::string pick_subreddit_image(util::random::Source& source, const util::json::Document& listing,
                                 const ListingRules& rules = {});

// `text` with Reddit's legacy escapes (&amp; &lt; &gt; &quot;) decoded, once.
std::string decode_legacy_escapes(std::string_view text);
// Whether any post of `listing` carries no over_18 of its own, as a feed's posts do.
bool holds_unmarked_post(const util::json::Document& listing);

// Whether `document` has the shape of a listing: data.children is an array.
bool is_listing_document(const util::json::Document& document);

}  // namespace marzipan::images
