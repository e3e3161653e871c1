// Words from chat as they become a URL path segment, a cache file name and a host label: the
// encoded segment never carries URL syntax and decodes back to the word; the checks accept
// exactly the words that are safe in each place.
#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "images/cache.hpp"
#include "images/redditbooru.hpp"
#include "net/https.hpp"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-decoding; a malformed escape is an invariant broken.
std::string decoded(std::string_view encoded) {
  std::string text;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      text += encoded[i];
      continue;
    }
    FUZZ_CHECK(i + 2 < encoded.size());
    const int high = hex_value(encoded[i + 1]);
    const int low = hex_value(encoded[i + 2]);
    FUZZ_CHECK(high >= 0 && low >= 0);
    text += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return text;
}

bool is_label_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marzipan;
  const std::string_view word = fuzz::as_text(data, size);

  const std::string segment = net::encode_path_segment(word);
  FUZZ_CHECK(std::all_of(segment.begin(), segment.end(),
                         [](char c) { return is_unreserved(c) || c == '%'; }));
  FUZZ_CHECK(segment.find_first_of("/?#\\ ") == std::string::npos);
  FUZZ_CHECK(segment != "." && segment != "..");
  FUZZ_CHECK(segment.size() <= 3 * word.size());
  FUZZ_CHECK(decoded(segment) == word);

  const bool file_name = images::usable_as_file_name(word);
  const bool expected_file_name = !word.empty() && word != "." && word != ".." &&
                                  word.find('/') == std::string_view::npos &&
                                  word.find('\0') == std::string_view::npos;
  FUZZ_CHECK(file_name == expected_file_name);

  const bool label = images::usable_as_host_label(word);
  const bool expected_label = !word.empty() && word.size() <= 63 &&
                              std::all_of(word.begin(), word.end(), is_label_character);
  FUZZ_CHECK(label == expected_label);
  // A host label is always a file name too: both sources may cache the same word.
  if (label) FUZZ_CHECK(file_name);
  return 0;
}
