#pragma once
// The redditbooru image source: a word on the service's source list is answered with a random
// link from that source's image list.
#include <optional>
#include <string>
#include <string_view>

#include "images/cache.hpp"
#include "util/loop.hpp"

namespace marzipan::images {

// Whether `sub` can stand as one label of a host name (the image list lives at sub.D).
bool usable_as_host_label(std::string_view sub);

// `cached`: the fresh cache entry of `sub`, when there is one.
loop::Task<std::string> get_redditbooru_image(std::string sub,
                                              std::optional<EntryIdentity> cached);

}  // namespace marzipan::images
