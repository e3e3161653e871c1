#pragma once
// A subreddit's Atom feed (the logged-out way to its posts) turned into the
// listing document the subreddit source draws from, so a cached feed needs no
// parser of its own.
#include <optional>
#include <string>
#include <string_view>

#include "images/defaults.hpp"

namespace marzipan::images {

// The listing JSON of the feed's entries, at most
// defaults::reddit_feed_entry_limit of them: per entry a post whose "url" is
// the entry's link and "domain" that link's host, and no post_hint. An entry's
// link is the "[link]" anchor of its HTML content, else its own <link href>;
// entries without an http(s) link are left out. Nothing when `feed` is no Atom
// feed. Like the logged-out listing, its links carry Reddit's legacy escaping
// (& < > as entities), and like a feed it marks no post over_18.
std::optional<std::string> listing_from_feed(std::string_view feed);

// `text` escaped as Reddit escapes the texts of its logged-out listing.
std::string legacy_escaped(std::string_view text);

// The href of the first anchor whose text is "[link]" in `html`, its character
// references decoded; nothing when there is none. One pass over `html`.
std::optional<std::string> link_anchor(std::string_view html);

// The host of an http or https link as written, without user or port; empty for
// anything else.
std::string_view link_host(std::string_view link);

}  // namespace marzipan::images
