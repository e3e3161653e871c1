// The redditbooru source list and image list as the service could answer them: every position
// below the array length is looked up as the bot does (title, cdnUrl), the length never exceeds
// what the body holds, and a link that is answered carries no control characters.
#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "images/cache.hpp"
#include "util/json_path.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marzipan;
  const std::string_view body = fuzz::as_text(data, size);
  const util::json::Document list = util::json::parse(body);
  const std::size_t count = util::json::getArrayLen(list);
  FUZZ_CHECK(count <= size);
  FUZZ_CHECK(count == util::json::getArrayLen(body));
  for (std::size_t i = 0; i < count; ++i) {
    const std::string title =
        util::text::to_lower(util::json::get_text(list, {i, "title"}).value_or(""));
    // Lower-casing maps one code point to one, at most three bytes each for a replaced byte.
    FUZZ_CHECK(title.size() <= 3 * size);
    const std::string link =
        images::usable_link(util::json::get_text(list, {i, "cdnUrl"}).value_or(""));
    FUZZ_CHECK(link.size() <= size);
    FUZZ_CHECK(std::none_of(link.begin(), link.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    }));
    if (!list.trailing_text) FUZZ_CHECK(util::json::get_value(list, {i}).ok());
  }
  // What a draw may pick: any position below the length, and nothing past it.
  FUZZ_CHECK(!util::json::get_text(list, {count, "cdnUrl"}).ok());
  FUZZ_CHECK(!util::json::get_text(list, {-1, "title"}).ok());
  return 0;
}
