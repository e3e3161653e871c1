#include "util/text.hpp"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace marzipan::util::text {
namespace {

constexpr UChar32 replacement_character = 0xFFFD;

void append_code_point(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);
  out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

// U8_NEXT (ICU 60 and later) ends an ill-formed sequence at its maximal subpart, the practice of
// the Unicode standard and the WHATWG encoding rules; each such sequence becomes one U+FFFD.
std::string to_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < length) {
    if (bytes[i] < 0x80) {  // ASCII needs no table lookup: most commands are plain ASCII
      const char c = static_cast<char>(bytes[i++]);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    append_code_point(out, c < 0 ? replacement_character : u_tolower(c));
  }
  return out;
}

std::vector<std::string> split_words(std::string_view utf8, std::size_t max_words) {
  std::vector<std::string> words;
  if (max_words == 0) return words;
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t word_start = -1;  // -1 while between words
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    bool white = false;
    if (bytes[i] < 0x80) {  // ASCII White_Space is tab to carriage return, and space
      const uint8_t c = bytes[i++];
      white = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      UChar32 c = 0;
      U8_NEXT(bytes, i, length, c);
      // An ill-formed byte (c < 0) is no white space: it stays inside its word unchanged.
      white = c >= 0 && u_isUWhiteSpace(c);
    }
    if (white && word_start >= 0) {
      words.emplace_back(utf8.substr(static_cast<std::size_t>(word_start),
                                     static_cast<std::size_t>(start - word_start)));
      if (words.size() == max_words) return words;
      word_start = -1;
    } else if (!white && word_start < 0) {
      word_start = start;
    }
  }
  if (word_start >= 0) words.emplace_back(utf8.substr(static_cast<std::size_t>(word_start)));
  return words;
}

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F;
  });
}

std::optional<double> finite_number(std::string_view text) {
  double value = 0;
  const char* const end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string base64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(std::max(length, 0)));
  return encoded;
}

namespace {
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c);
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_ascii_digit);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

bool same_ascii_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), is_control);
}

std::string scrubbed(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (is_control(c)) c = '?';
  return out;
}

namespace {
bool continues_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t characters(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return !continues_code_point(c); }));
}

std::string_view first_characters(std::string_view utf8, std::size_t most) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (continues_code_point(utf8[i])) continue;
    if (seen == most) return utf8.substr(0, i);
    ++seen;
  }
  return utf8;
}

}  // namespace marzipan::util::text
