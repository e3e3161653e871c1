#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marzipan::util::text {
namespace {

TEST(ToLower, SimpleMappingPerCodePoint) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ascii", "M.CoinFLIP 42 *x*", "m.coinflip 42 *x*"},
      {"empty", "", ""},
      {"dotted capital I becomes plain i", "C\xC4\xB0N", "cin"},
      {"Kelvin sign becomes k", "\xE2\x84\xAA", "k"},
      {"final capital sigma becomes ordinary small sigma", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83"},
      {"small final sigma stays", "\xCF\x82", "\xCF\x82"},
      {"German sharp s has no one-to-one upper partner",
       "STRA\xC3\x9F"
       "E",
       "stra\xC3\x9F"
       "e"},
      {"Cyrillic", "\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},
      {"supplementary plane (Deseret)", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"invalid lead byte", "\xFF", "\xEF\xBF\xBD"},
      {"truncated sequence is one replacement",
       "\xE2\x84"
       "A",
       "\xEF\xBF\xBD"
       "a"},
      {"overlong encoding", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"NUL byte kept", std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.expected) << c.name;
  }
}

// Code points, as Discord counts a message; a cut never splits one.
TEST(Characters, CountCodePointsAndCutOnTheirBoundaries) {
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8D\x95";  // a, e-acute, euro, pizza
  EXPECT_EQ(characters(mixed), 4u);
  EXPECT_EQ(characters(""), 0u);
  for (const auto& [most, kept] :
       std::vector<std::pair<std::size_t, std::string>>{{0, ""},
                                                        {1, "a"},
                                                        {2, "a\xC3\xA9"},
                                                        {3, "a\xC3\xA9\xE2\x82\xAC"},
                                                        {4, mixed},
                                                        {9, mixed}})
    EXPECT_EQ(first_characters(mixed, most), kept) << most;
  std::string two_byte;
  for (int i = 0; i < 3000; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(characters(first_characters(two_byte, 2000)), 2000u);
  EXPECT_EQ(first_characters(two_byte, 2000).size(), 4000u);
}

TEST(SplitWords, SplitsAtRunsOfUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"single word", "roll", {"roll"}},
      {"empty", "", {}},
      {"white space only", " \t\n ", {}},
      {"leading and trailing", "  coin  a b  ", {"coin", "a", "b"}},
      {"tabs and newlines",
       "a\tb\nc\r\nd\x0B"
       "e\x0C"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"no-break space",
       "a\xC2\xA0"
       "b",
       {"a", "b"}},
      {"ideographic space",
       "\xE3\x80\x80"
       "a\xE3\x80\x80\xE3\x80\x80"
       "b",
       {"a", "b"}},
      {"next line and line separator",
       "a\xC2\x85"
       "b\xE2\x80\xA8"
       "c",
       {"a", "b", "c"}},
      {"zero-width space is no white space",
       "a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},
      {"punctuation stays in the word", "roll, x", {"roll,", "x"}},
      {"invalid bytes stay in the word",
       "a\xFF"
       "b c",
       {"a\xFF"
        "b",
        "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_words(c.input), c.expected) << c.name;
  }
}

TEST(SplitWords, StopsAtTheWordsWanted) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t max_words;
    std::vector<std::string> expected;
  };
  const std::string long_rest(1u << 20, 'a');
  const std::vector<Case> cases = {
      {"none wanted", "coin a b", 0, {}},
      {"the command word", "  coin a b", 1, {"coin"}},
      {"command and faces",
       "coin a\xC2\xA0"
       "b c d",
       3,
       {"coin", "a", "b"}},
      {"fewer there than wanted", "coin a", 3, {"coin", "a"}},
      {"last word at the end of the text", "coin a b", 3, {"coin", "a", "b"}},
      // What follows the last word wanted is never looked at, invalid bytes included.
      {"a long rest left alone", "coin a b " + long_rest, 3, {"coin", "a", "b"}},
      {"a long last word is whole", "coin " + long_rest, 2, {"coin", long_rest}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_words(c.input, c.max_words), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace marzipan::util::text
