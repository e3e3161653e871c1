#pragma once
// The two games of chance.
#include <string>
#include <string_view>

#include "util/random.hpp"

namespace marzipan::bot {

// `content` is the lower-cased rest of the message after the prefix; its second and third words,
// when present, are the coin's faces. Each game draws from `source`.
std::string coinflip(random::Source& source, std::string_view author, std::string_view content);
// The same flip between two faces given one by one (the coin command's options).
std::string coinflip_between(random::Source& source, std::string_view author,
                             std::string_view heads, std::string_view tails);
std::string roll(random::Source& source, std::string_view author);

}  // namespace marzipan::bot
