#pragma once
// The redditbooru image source: a word on the service's source list is answered with a random
// link from that source's image list.
#include <memory>
#include <string>
#include <string_view>

#include "images/images.hpp"
#include "util/loop.hpp"

namespace marzipan::images {

// Whether `sub` can stand as one label of a host name (the image list lives at sub.D).
bool usable_as_host_label(std::string_view sub);

// A random link of the image list of `sub`, from its fresh cache entry or fetched.
loop::Task<std::string> get_redditbooru_image(std::shared_ptr<const Config> config,
                                              std::string sub);

}  // namespace marzipan::images
