#include "bot/commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "util/random.hpp"

namespace marzipan::bot {
namespace {

std::string coin_text(const std::string& author, const std::string& face) {
  return "<@" + author + "> flipped a coin, it landed on **" + face + "!**";
}

// The draw that the next call will make, found by replaying the same seed.
bool next_draw_is_odd(random::Source& source, std::uint64_t seed) {
  random::seed(source, seed);
  const bool odd = random::below(source, 100) % 2 == 1;
  random::seed(source, seed);
  return odd;
}

TEST(Coinflip, FacesComeFromTheSecondAndThirdWordsWhenBothAreThere) {
  struct Case {
    const char* content;
    std::string first_face;
    std::string second_face;
  };
  const std::vector<Case> cases = {
      {"coin", "heads", "tails"},
      {"coinflip", "heads", "tails"},
      {"coin pizza", "heads", "tails"},
      {"coinflip pizza tacos", "pizza", "tacos"},
      {"coin a b c d", "a", "b"},
      {"  coin \t x\xC2\xA0y  ", "x", "y"},
      {"coin **bold** <@1>", "**bold**", "<@1>"},  // nothing is escaped
  };
  random::Source source;
  for (const auto& c : cases) {
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
      const bool odd = next_draw_is_odd(source, seed);
      EXPECT_EQ(coinflip(source, "1234", c.content),
                coin_text("1234", odd ? c.second_face : c.first_face))
          << c.content << " seed " << seed;
    }
  }
}

TEST(Coinflip, BothFacesComeUp) {
  random::Source source;
  random::seed(source, 7);
  std::set<std::string> seen;
  for (int i = 0; i < 2000 && seen.size() < 2; ++i) seen.insert(coinflip(source, "9", "coin"));
  EXPECT_EQ(seen, (std::set<std::string>{coin_text("9", "heads"), coin_text("9", "tails")}));
}

TEST(Roll, EveryNumberFromOneToHundredAndNothingElse) {
  random::Source source;
  random::seed(source, 11);
  const std::string before = "<@55> rolls a number between 1 and 100. They roll **";
  const std::string after = "**.";
  std::set<int> seen;
  for (int i = 0; i < 20000; ++i) {
    const std::string reply = roll(source, "55");
    ASSERT_EQ(reply.compare(0, before.size(), before), 0) << reply;
    ASSERT_GE(reply.size(), before.size() + after.size() + 1) << reply;
    ASSERT_EQ(reply.substr(reply.size() - after.size()), after) << reply;
    const std::string number = reply.substr(before.size(), reply.size() - before.size() - after.size());
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << reply;
    const int value = std::stoi(number);
    ASSERT_GE(value, 1);
    ASSERT_LE(value, 100);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 100U);
}

}  // namespace
}  // namespace marzipan::bot
