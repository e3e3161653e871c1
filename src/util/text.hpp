#pragma once
// The text rules used wherever the bot lower-cases or splits user text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marzipan::util::text {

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

// Characters of UTF-8 text as Discord counts them, code points: every byte but the continuation
// bytes.
std::size_t characters(std::string_view utf8);
// The first `most` characters of `utf8`, cut on a code-point boundary.
std::string_view first_characters(std::string_view utf8, std::size_t most);

// Standard base64 with padding, as HTTP's Basic credentials want it.
std::string base64(std::string_view bytes);

// `text` without the ASCII white space at either end.
std::string_view trim(std::string_view text);

// ASCII letters and digits only, whatever the locale: for names and numbers of protocols.
bool is_ascii_alnum(char c);
bool is_ascii_digit(char c);
// Whether every byte is an ASCII digit (true for the empty text: callers bound the length).
bool all_digits(std::string_view text);

// Only the ASCII letters lower-cased: for names of protocols (hosts, schemes, header names),
// never for user text.
std::string ascii_lower(std::string_view text);
// Equal, ASCII case aside. Not beast::iequals nor Boost.URL's ci_is_equal: in Boost 1.81 both
// read one byte past the end when the texts differ only in the case of their last character.
bool same_ascii_name(std::string_view a, std::string_view b);

// The one rule for control characters: the bytes below 0x20 and 0x7F.
bool is_control(char c);
bool has_control(std::string_view text);
// `text` with every control character replaced by '?', safe to put on one line of a log.
std::string scrubbed(std::string_view text);

}  // namespace marzipan::util::text
