#pragma once
// Key-path lookups in a JSON document parsed once. A path is a list of steps, each an object key
// (compared byte for byte with the decoded member name) or an array position from 0.
#include <boost/json/value.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace marzipan::util::json {

struct Step {
  Step(std::string_view key_name) : key(key_name) {}  // NOLINT: paths are written as literals
  Step(const char* key_name) : key(key_name) {}       // NOLINT
  template <std::integral I>
  Step(I position)  // NOLINT: a negative position is out of range like any other
      : index(position < 0 ? SIZE_MAX : static_cast<std::size_t>(position)), is_index(true) {}

  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};
using Path = std::initializer_list<Step>;

// One parsed body. `error` says why the body is no JSON document (empty when it is one).
struct Document {
  boost::json::value root;
  std::string error;
  // The first value ended before the body did, with more than white space after it.
  bool trailing_text = false;
};

Document parse(std::string_view body);

// The same parse for a stream of documents read one after another (gateway frames): the parser's
// stack and the documents' storage are kept and reused, so a document costs no allocation in the
// steady state. Each parse ends the document of the previous one.
class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Valid until the next parse or the reader's end.
  const Document& parse(std::string_view body);

 private:
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

// A text value with its escapes decoded; fails on a missing path, another type or a malformed
// document.
Result<std::string> get_text(const Document& document, Path path);
// An integer written as an optional minus and decimal digits only (25.0 and 1e5 are not integers),
// within the range of std::int64_t.
Result<std::int64_t> get_integer(const Document& document, Path path);
// The value at `path`, for callers that walk a sub-document (nullptr inside a failure never).
Result<const boost::json::value*> get_value(const Document& document, Path path);

// The number of elements of the top-level array, of every kind; text after the closing bracket is
// ignored. 0 for anything that is not a complete array (empty body, object, byte-order mark,
// truncation, trailing comma).
std::size_t getArrayLen(const Document& document);
std::size_t getArrayLen(std::string_view body);

}  // namespace marzipan::util::json
