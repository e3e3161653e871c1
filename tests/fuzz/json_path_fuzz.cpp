// The key-path reader on hostile bodies: the input starts with up to four steps and the rest is
// the body. A step is a byte: odd, a position (byte / 2 - 2, so -2 to 125); even, a key up to the
// next NUL. Lookups fail as values, never throw, and agree with each other; array lengths never
// exceed what the body can hold.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "fuzz_check.hpp"
#include "util/json_path.hpp"

namespace {

using namespace marzipan;

// A path is a braced list, so each length is spelt out.
template <class F>
auto with_path(const std::vector<util::json::Step>& s, F&& use) {
  switch (s.size()) {
    case 0: return use({});
    case 1: return use({s[0]});
    case 2: return use({s[0], s[1]});
    case 3: return use({s[0], s[1], s[2]});
    default: return use({s[0], s[1], s[2], s[3]});
  }
}

void check_lookups(const util::json::Document& document, const std::vector<util::json::Step>& steps,
                   std::size_t body_size) {
  with_path(steps, [&](util::json::Path path) {
    const auto value = util::json::get_value(document, path);
    const auto text = util::json::get_text(document, path);
    const auto integer = util::json::get_integer(document, path);
    FUZZ_CHECK(value.ok() == value.error().empty());
    FUZZ_CHECK(text.ok() == text.error().empty());
    FUZZ_CHECK(integer.ok() == integer.error().empty());
    if (value.ok()) FUZZ_CHECK(value.value() != nullptr);
    if (text.ok()) {
      FUZZ_CHECK(value.ok() && value.value()->is_string());
      FUZZ_CHECK(text.value() == std::string_view(value.value()->get_string()));
      FUZZ_CHECK(text.value().size() <= body_size);
    }
    if (integer.ok()) {
      FUZZ_CHECK(value.ok() && value.value()->is_int64());
      FUZZ_CHECK(integer.value() == value.value()->get_int64());
    }
    if (!value.ok()) FUZZ_CHECK(!text.ok() && !integer.ok());
    return 0;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::size_t count = input.byte() % 5;
  std::vector<util::json::Step> steps;  // keys point into the input
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t kind = input.byte();
    if (kind % 2 == 1)
      steps.emplace_back(kind / 2 - 2);
    else
      steps.emplace_back(input.text_until('\0', 16));
  }
  const std::string body(input.rest());

  const util::json::Document document = util::json::parse(body);
  FUZZ_CHECK(document.error.empty() || !document.trailing_text);
  const std::size_t length = util::json::getArrayLen(document);
  FUZZ_CHECK(length == util::json::getArrayLen(body));
  // n elements take at least n values, n - 1 commas and the two brackets.
  if (length > 0) FUZZ_CHECK(2 * length + 1 <= body.size());
  if (length > 0 && !document.trailing_text) {
    FUZZ_CHECK(util::json::get_value(document, {length - 1}).ok());
    FUZZ_CHECK(!util::json::get_value(document, {length}).ok());
  }
  check_lookups(document, steps, body.size());

  // The reader used for gateway frames parses to the same document.
  util::json::Reader reader;
  (void)reader.parse("[1, 2, 3]");
  const util::json::Document& reused = reader.parse(body);
  FUZZ_CHECK(reused.error.empty() == document.error.empty());
  FUZZ_CHECK(reused.trailing_text == document.trailing_text);
  // Compared as text: a number such as 0e20179 parses to NaN, which equals nothing, itself
  // included.
  if (document.error.empty())
    FUZZ_CHECK(boost::json::serialize(reused.root) == boost::json::serialize(document.root));
  return 0;
}
