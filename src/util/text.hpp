#pragma once
// The text rules used wherever the bot lower-cases or splits user text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marzipan::text {

// Each code point mapped by its simple one-to-one Unicode lower-case mapping, with no locale and
// no context rules; a byte that is not valid UTF-8 becomes U+FFFD.
std::string to_lower(std::string_view utf8);

// The words between runs of Unicode White_Space, the first `max_words` of them; no empty words.
// The text past the last word wanted is never looked at.
std::vector<std::string> split_words(std::string_view utf8, std::size_t max_words = SIZE_MAX);

// Whether every byte is printable ASCII other than the space: what may go into a header or an
// address as it is.
bool visible_ascii(std::string_view text);

// The whole text as a finite number; inf, nan, out of range and anything else are absent.
std::optional<double> finite_number(std::string_view text);

}  // namespace marzipan::text
