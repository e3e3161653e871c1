#pragma once
// The default image source: a word is a subreddit, and the answer is the link of a random post of
// its listing that looks like a picture.
#include <future>
#include <string>
#include <string_view>

#include "util/json_path.hpp"

namespace marzipan::images {

std::future<std::string> get_subreddit_image(std::string sub, bool cache);

// Draws up to data,dist posts of `listing` at random; the url of the first qualifying one, or the
// empty text.
std::string pick_subreddit_image(const json::Document& listing);

}  // namespace marzipan::images
