#include "util/json_path.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace marzipan::util::json {
namespace {

struct TextCase {
  const char* name;
  std::string body;
  std::vector<std::string> path;  // "[n]" is a position, anything else a key
  std::string expected;           // empty with ok == false: the lookup must fail
  bool ok;
};

// Paths in the tables are written as strings; build the steps a caller would write literally.
template <class F>
auto with_path(const std::vector<std::string>& written, F&& lookup) {
  std::vector<Step> steps;
  for (const auto& step : written) {
    if (step.size() > 2 && step.front() == '[') {
      steps.emplace_back(std::stoll(step.substr(1, step.size() - 2)));
    } else {
      steps.emplace_back(std::string_view(step));
    }
  }
  // An initializer_list cannot be built at run time; walk with up to three steps, as callers do.
  switch (steps.size()) {
    case 0: return lookup(Path{});
    case 1: return lookup(Path{steps[0]});
    case 2: return lookup(Path{steps[0], steps[1]});
    default: return lookup(Path{steps[0], steps[1], steps[2]});
  }
}

TEST(JsonTextLookup, DecodesAndFailsAsTheTableSays) {
  const std::vector<TextCase> cases = {
      {"plain key path", R"([{"discord":"abc"}])", {"[0]", "discord"}, "abc", true},
      {"escapes decoded", R"({"t":"a\"b\\c\/d\n\t\u0041"})", {"t"}, "a\"b\\c/d\n\tA", true},
      {"surrogate pair", R"({"t":"\ud83d\ude00"})", {"t"}, "\xF0\x9F\x98\x80", true},
      {"escaped key matches decoded name", R"({"a\/b":"x"})", {"a/b"}, "x", true},
      {"key compared byte for byte", R"({"Key":"x"})", {"key"}, "", false},
      {"nested walk", R"({"data":{"children":["x","u"]}})", {"data", "children", "[1]"}, "u", true},
      {"missing key", R"([{"discord":"abc"}])", {"[0]", "imgur"}, "", false},
      {"position out of range", R"([{"discord":"abc"}])", {"[1]", "discord"}, "", false},
      {"negative position", R"([{"discord":"abc"}])", {"[-1]", "discord"}, "", false},
      {"number is no text", R"({"t":12})", {"t"}, "", false},
      {"null is no text", R"({"t":null})", {"t"}, "", false},
      {"key step on an array", R"([{"t":"x"}])", {"t"}, "", false},
      {"position step on an object", R"({"t":"x"})", {"[0]"}, "", false},
      {"malformed document", R"({"t":"x")", {"t"}, "", false},
      {"trailing text", R"({"t":"x"} y)", {"t"}, "", false},
      {"trailing white space is fine", "{\"t\":\"x\"} \t\r\n", {"t"}, "x", true},
      {"empty body", "", {"t"}, "", false},
      {"comments are not JSON", "{/*c*/\"t\":\"x\"}", {"t"}, "", false},
      {"trailing comma is not JSON", R"({"t":"x",})", {"t"}, "", false},
  };
  for (const auto& c : cases) {
    const Document document = parse(c.body);
    const auto found = with_path(c.path, [&](Path p) { return get_text(document, p); });
    EXPECT_EQ(found.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(found.value(), c.expected) << c.name;
    } else {
      EXPECT_FALSE(found.error().empty()) << c.name;
    }
  }
}

TEST(JsonTextLookup, ErrorsSayWhatWasMissing) {
  const Document document = parse(R"([{"discord":"abc"}])");
  EXPECT_EQ(get_text(document, {0, "imgur"}).error(), "key \"imgur\" not found");
  EXPECT_NE(get_text(parse("nope"), {0}).error().find("not valid JSON"), std::string::npos);
}

TEST(JsonIntegerLookup, AcceptsOnlyDigitsWithinInt64) {
  struct Case {
    const char* written;
    bool ok;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"25", true, 25},
      {"-7", true, -7},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},   // uint64, beyond int64
      {"-9223372036854775809", false, 0},  // overflows to double
      {"18446744073709551616", false, 0},  // beyond uint64: double
      {"25.0", false, 0},
      {"1e5", false, 0},
      {"1E5", false, 0},
      {"\"25\"", false, 0},
      {"true", false, 0},
      {"null", false, 0},
      {"+1", false, 0},   // malformed
      {"012", false, 0},  // malformed: leading zero
  };
  for (const auto& c : cases) {
    const Document document = parse(std::string(R"({"n":)") + c.written + "}");
    const auto found = get_integer(document, {"n"});
    EXPECT_EQ(found.ok(), c.ok) << c.written;
    if (c.ok && found.ok()) {
      EXPECT_EQ(found.value(), c.expected) << c.written;
    }
    if (!c.ok) {
      EXPECT_FALSE(found.error().empty()) << c.written;
    }
  }
}

TEST(JsonValueLookup, EmptyPathIsTheRoot) {
  const Document document = parse(R"([1,2])");
  const auto root = get_value(document, {});
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root.value()->is_array());
}

TEST(JsonArrayLength, CountsOnlyCompleteTopLevelArrays) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"mixed kinds", R"([1,"a",null,true,{"x":[]},[2,3],1.5])", 7},
      {"empty array", "[]", 0},
      {"white space around", " \t\r\n[1, 2]\n", 2},
      {"text after the bracket ignored", "[1,2] trailing words", 2},
      {"second array ignored", "[1][2,3]", 1},
      {"empty body", "", 0},
      {"blank body", "  \n", 0},
      {"object", R"({"a":1,"b":2})", 0},
      {"string", R"("[1,2]")", 0},
      {"byte-order mark", "\xEF\xBB\xBF[1,2]", 0},
      {"truncated", "[1,2", 0},
      {"truncated inside element", R"([1,{"a":)", 0},
      {"trailing comma", "[1,2,]", 0},
      {"form feed is no white space", "\f[1]", 0},
      {"no-break space is no white space", "\xC2\xA0[1]", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getArrayLen(c.body), c.expected) << c.name;
  }
}

// A gateway connection parses thousands of frames through one reader, many of them far larger
// than its first block (a server's GUILD_CREATE is tens of KB to MB).
TEST(JsonReader, ParsesManyDocumentsLargerThanItsFirstBlock) {
  std::string body = R"({"d":{"channels":[)";
  for (int i = 0; i < 600; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":")" + std::to_string(100000000000000000 + i) + R"(","name":"channel-)" +
            std::to_string(i) + R"(","position":)" + std::to_string(i) + "}";
  }
  body += R"(]},"n":)";
  Reader reader;
  for (int i = 0; i < 200; ++i) {
    const std::string document = body + std::to_string(i) + "}";
    ASSERT_GT(document.size(), 30000u);
    const Document& parsed = reader.parse(document);
    ASSERT_TRUE(parsed.error.empty()) << "parse " << i << ": " << parsed.error;
    EXPECT_EQ(get_integer(parsed, {"n"}).value_or(-1), i);
    EXPECT_EQ(get_text(parsed, {"d", "channels", 599, "name"}).value_or(""), "channel-599");
  }
  // A small document after the large ones still reads correctly.
  EXPECT_EQ(get_text(reader.parse(R"({"t":"x"})"), {"t"}).value_or(""), "x");
}

}  // namespace
}  // namespace marzipan::util::json
