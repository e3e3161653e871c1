#pragma once
// The text rules used wherever the bot lower-cases or splits user text.
#include <string>
#include <string_view>
#include <vector>

namespace marzipan::text {

// Each code point mapped by its simple one-to-one Unicode lower-case mapping, with no locale and
// no context rules; a byte that is not valid UTF-8 becomes U+FFFD.
std::string to_lower(std::string_view utf8);

// The words between runs of Unicode White_Space; no empty words.
std::vector<std::string> split_words(std::string_view utf8);

}  // namespace marzipan::text
