#include "util/json_path.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace marzipan::util::json {
namespace {

// JSON's own white space; anything else after the first value makes the body malformed.
bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string kind_name(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
  }
  return "an unknown value";
}

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

std::string position_text(std::size_t index) {
  // Negative positions arrive as SIZE_MAX; no array is that long, so they are simply out of range.
  return index == SIZE_MAX ? "a negative position" : "position [" + std::to_string(index) + "]";
}

// Default options: strict JSON, no comments or trailing commas. write_some treats the body as
// complete and stops after the first value, which tells us where trailing text begins.
void parse_into(boost::json::parser& parser, std::string_view body, Document& document) {
  boost::system::error_code error;
  const std::size_t consumed = parser.write_some(body.data(), body.size(), error);
  if (error) {
    document.error = "document is not valid JSON: " + error.message();
    return;
  }
  document.root = parser.release();
  const auto rest = body.substr(consumed);
  document.trailing_text = !std::all_of(rest.begin(), rest.end(), is_json_white_space);
}

}  // namespace

Document parse(std::string_view body) {
  Document document;
  // The document is read, never edited: a monotonic resource of its own, freed with it, makes
  // parsing a large listing about twice as fast as one allocation per value.
  boost::json::parser parser;
  parser.reset(boost::json::make_shared_resource<boost::json::monotonic_resource>());
  parse_into(parser, body, document);
  return document;
}

struct Reader::Storage {
  // A small event fits the first block, kept across parses; a larger one takes blocks from the
  // heap until the next parse.
  alignas(std::max_align_t) unsigned char first_block[16u << 10];
  // Made anew in place for each parse rather than release()d: Boost.JSON 1.81's release() keeps
  // the doubled size of the next heap block, so after some eighteen documents larger than the
  // first block the block it asks for can no longer be allocated (std::bad_alloc).
  std::optional<boost::json::monotonic_resource> resource{std::in_place, first_block,
                                                          sizeof first_block};
  boost::json::parser parser;
  // The root lives in the resource, at the same address across parses, so taking the parser's
  // result over moves it instead of copying.
  Document document{boost::json::value(boost::json::storage_ptr(&*resource)), {}, false};
};

Reader::Reader() : storage_(std::make_unique<Storage>()) {}
Reader::~Reader() = default;

const Document& Reader::parse(std::string_view body) {
  Storage& s = *storage_;
  s.document.root.emplace_null();
  s.document.error.clear();
  s.document.trailing_text = false;
  s.parser.reset();  // lets go of the last document's values before their blocks go
  s.resource.emplace(s.first_block, sizeof s.first_block);
  s.parser.reset(boost::json::storage_ptr(&*s.resource));
  parse_into(s.parser, body, s.document);
  return s.document;
}

Result<const boost::json::value*> get_value(const Document& document, Path path) {
  using Found = Result<const boost::json::value*>;
  if (!document.error.empty()) return Found::failure(document.error);
  if (document.trailing_text)
    return Found::failure("document is not valid JSON: text after the value");
  const boost::json::value* at = &document.root;
  for (const Step& step : path) {
    if (step.is_index) {
      const auto* array = at->if_array();
      if (array == nullptr) {
        return Found::failure("expected an array for " + position_text(step.index) + ", found " +
                              kind_name(*at));
      }
      if (step.index >= array->size()) {
        return Found::failure(position_text(step.index) + " out of range (array has " +
                              std::to_string(array->size()) + " elements)");
      }
      at = &(*array)[step.index];
    } else {
      const auto* object = at->if_object();
      if (object == nullptr) {
        return Found::failure("expected an object for key " + quoted(step.key) + ", found " +
                              kind_name(*at));
      }
      const auto member = object->find(step.key);
      if (member == object->end()) return Found::failure("key " + quoted(step.key) + " not found");
      at = &member->value();
    }
  }
  return at;
}

Result<std::string> get_text(const Document& document, Path path) {
  auto found = get_value(document, path);
  if (!found) return Result<std::string>::failure(found.error());
  const auto* text = found.value()->if_string();
  if (text == nullptr)
    return Result<std::string>::failure("expected a string, found " + kind_name(*found.value()));
  return std::string(text->data(), text->size());
}

Result<std::int64_t> get_integer(const Document& document, Path path) {
  auto found = get_value(document, path);
  if (!found) return Result<std::int64_t>::failure(found.error());
  const boost::json::value& value = *found.value();
  // The parser keeps digits-only numbers as int64 (or uint64 beyond its range); a fraction, an
  // exponent or an overflow beyond uint64 makes a double, which is no integer here.
  if (const auto* integer = value.if_int64()) return *integer;
  if (value.is_uint64()) return Result<std::int64_t>::failure("integer out of range");
  if (value.is_double())
    return Result<std::int64_t>::failure(
        "expected an integer, found a number with a fraction, exponent or overflow");
  return Result<std::int64_t>::failure("expected an integer, found " + kind_name(value));
}

std::size_t getArrayLen(const Document& document) {
  if (!document.error.empty()) return 0;
  const auto* array = document.root.if_array();
  return array == nullptr ? 0 : array->size();
}

std::size_t getArrayLen(std::string_view body) { return getArrayLen(parse(body)); }

}  // namespace marzipan::util::json
