#pragma once
// The redditbooru image source: a word on the service's source list is answered with a random
// link from that source's image list.
#include <memory>
#include <string>
#include <string_view>

#include "images/age_restricted.hpp"
#include "images/images.hpp"
#include "util/json_path.hpp"
#include "util/loop.hpp"

namespace marzipan::images {

// Whether `sub` can stand as one label of a host name (the image list lives at sub.D).
bool usable_as_host_label(std::string_view sub);

// A random link of the image list of `sub`, from its fresh cache entry or fetched; an image marked
// nsfw (anything but absent, null or false) only when `admits` says so.
util::loop::Task<std::string> get_redditbooru_image(std::shared_ptr<Images::State> images,
                                                    std::string sub, AdmitsRestricted admits = {});

// One image of `images` drawn from `source` under `restricted`: one draw, as always; where images
// marked nsfw are withheld and the draw came upon one, it is made again among the others.
Drawn draw_redditbooru_image(util::random::Source& source, const util::json::Document& images,
                             Restricted restricted, DrawState& state);

}  // namespace marzipan::images
