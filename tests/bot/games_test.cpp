#include "bot/games.hpp"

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

TEST(Coinflip, BothFacesComeUp) {
  util::random::Source source;
  util::random::seed(source, 7);
  std::set<std::string> seen;
  for (int i = 0; i < 2000 && seen.size() < 2; ++i)
    seen.insert(coinflip_between(source, "9", "pizza", "**tacos**"));
  // The faces go as they were typed: nothing is escaped.
  EXPECT_EQ(seen, (std::set<std::string>{coin_text("9", "pizza"), coin_text("9", "**tacos**")}));
}

TEST(Roll, EveryNumberFromOneToHundredAndNothingElse) {
  util::random::Source source;
  util::random::seed(source, 11);
  const std::string before = "<@55> rolls a number between 1 and 100. They roll **";
  const std::string after = "**.";
  std::set<int> seen;
  for (int i = 0; i < 20000; ++i) {
    const std::string reply = roll(source, "55");
    ASSERT_EQ(reply.compare(0, before.size(), before), 0) << reply;
    ASSERT_GE(reply.size(), before.size() + after.size() + 1) << reply;
    ASSERT_EQ(reply.substr(reply.size() - after.size()), after) << reply;
    const std::string number =
        reply.substr(before.size(), reply.size() - before.size() - after.size());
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
