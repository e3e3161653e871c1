#pragma once
// The default image source: a word is a subreddit, and the answer is the link of a random post of
// its listing that looks like a picture.
#include <memory>
#include <string>

#include "images/age_restricted.hpp"
#include "images/images.hpp"
#include "util/json_path.hpp"
#include "util/loop.hpp"

namespace marzipan::images {

// From the fresh cache entry of `sub` when there is one. Without one, the listing comes from
// Reddit's API when `config` holds a Reddit app, else from the logged-out listing or, when that
// is refused, the subreddit's feed.
// A post marked over_18 qualifies only when `admits` says so.
loop::Task<std::string> get_subreddit_image(std::shared_ptr<const Config> config,
                                            std::string sub, AdmitsRestricted admits = {});

// Draws up to data,dist posts of `listing` from `source`, 1,000 at most; the url of the first
// qualifying one, or the empty text (also when that url holds control characters). A picture
// marked over_18 is handled as `restricted` says.
Drawn draw_subreddit_image(random::Source& source, const json::Document& listing,
                           Restricted restricted);
// The same draw where restricted pictures never qualify.
std::string pick_subreddit_image(random::Source& source, const json::Document& listing);

// Whether `document` has the shape of a listing: data.children is an array.
bool is_listing_document(const json::Document& document);

}  // namespace marzipan::images
