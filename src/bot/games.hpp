#pragma once
// The two games of chance.
#include <string>
#include <string_view>

#include "util/random.hpp"

namespace marzipan::bot {

// A coin flipped between two faces (heads and tails unless the command named others), and a
// roll from 1 to 100, for `author`. Each game draws from `source`.
std::string coinflip_between(util::random::Source& source, std::string_view author,
                             std::string_view heads, std::string_view tails);
std::string roll(util::random::Source& source, std::string_view author);

}  // namespace marzipan::bot
