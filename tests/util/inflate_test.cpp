#include "util/inflate.hpp"

#include <gtest/gtest.h>

#include "support/fake_discord.hpp"

namespace marzipan::util::compression {
namespace {

TEST(Inflate, WholeStreamsComeBackByteForByte) {
  std::string large;
  for (int i = 0; i < 20000; ++i)
    large += "{\"op\":0,\"s\":" + std::to_string(i) + "}";  // several output chunks
  for (const std::string& text :
       {std::string(), std::string(R"({"op":10,"d":{"heartbeat_interval":41250}})"), large}) {
    const auto result = inflate_whole(testing::zlib_compress(text), Wrapping::zlib, 1u << 24);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), text);
  }
}

TEST(Inflate, DamagedTruncatedOrOversizedStreamsFail) {
  const std::string text(5000, 'x');
  const std::string good = testing::zlib_compress(text);
  std::string damaged = good;
  damaged[good.size() / 2] = static_cast<char>(damaged[good.size() / 2] ^ 0x55);
  struct Case {
    const char* name;
    std::string input;
    std::size_t limit;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() - 4), 1u << 20},
      {"damaged", damaged, 1u << 20},
      {"not zlib", std::string("{\"op\":0}"), 1u << 20},
      {"empty", std::string(), 1u << 20},
      {"over the limit", good, text.size() - 1},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(inflate_whole(c.input, Wrapping::zlib, c.limit).ok()) << c.name;
  EXPECT_TRUE(inflate_whole(good, Wrapping::zlib, text.size()).ok());
}

}  // namespace
}  // namespace marzipan::util::compression
