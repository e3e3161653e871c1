#pragma once
// The redditbooru image source: a word on the service's source list is answered with a random
// link from that source's image list.
#include <future>
#include <string>
#include <string_view>

namespace marzipan::images {

// Whether `sub` can stand as one label of a host name (the image list lives at sub.D).
bool usable_as_host_label(std::string_view sub);

std::future<std::string> get_redditbooru_image(std::string sub, bool cache);

}  // namespace marzipan::images
