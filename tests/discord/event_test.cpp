#include "discord/event.hpp"

#include <gtest/gtest.h>

#include "settings.hpp"
#include "support/fake_discord.hpp"

namespace marzipan::discord {
namespace {

TEST(DecodeFrame, BinaryIsInflatedTextIsTakenAsIsAndOnlyObjectsCount) {
  const std::string event = R"({"op":0,"s":3,"t":"MESSAGE_CREATE","d":{"content":"hi"}})";
  struct Case {
    const char* name;
    std::string data;
    bool binary;
    bool decodes;
  };
  const Case cases[] = {
      {"compressed event", testing::zlib_compress(event), true, true},
      {"plain event", event, false, true},
      {"compressed text sent as text", testing::zlib_compress(event), false, false},
      {"plain text sent as binary", event, true, false},
      {"compressed non-JSON", testing::zlib_compress("not json"), true, false},
      {"array", "[1,2]", false, false},
      {"trailing garbage", event + "}", false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_frame(c.data, c.binary);
    EXPECT_EQ(decoded.ok(), c.decodes) << c.name;
    if (decoded.ok()) {
      EXPECT_EQ(json::get_integer(decoded.value(), {"s"}).value_or(0), 3) << c.name;
    }
  }
}

TEST(DecodeFrame, CompressedFramePastTheMessageLimitFailsWhileInflating) {
  std::string text = R"({"op":0,"s":3,"t":"MESSAGE_CREATE","d":{}})";
  text.resize(settings::gateway_message_limit + 1, ' ');  // a few kilobytes once compressed
  const auto compressed = testing::zlib_compress(text);
  const auto decoded = decode_frame(compressed, true);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().find("too large"), std::string::npos) << decoded.error();
  FrameDecoder decoder;
  EXPECT_FALSE(decoder.decode(compressed, true).ok());
}

TEST(MessageOf, ReadsAuthorContentAndChannelAndLeavesMissingOnesEmpty) {
  const auto full = decode_frame(
      R"({"op":0,"t":"MESSAGE_CREATE","d":{"author":{"id":"12"},"content":"a\"b\u00e9","channel_id":"34"}})",
      false);
  ASSERT_TRUE(full.ok());
  const auto m = message_of(full.value());
  EXPECT_EQ(m.author_id, "12");
  EXPECT_EQ(m.content, "a\"b\xC3\xA9");
  EXPECT_EQ(m.channel_id, "34");

  const auto sparse = decode_frame(
      R"({"op":0,"t":"MESSAGE_CREATE","d":{"author":{"id":12},"content":null}})", false);
  ASSERT_TRUE(sparse.ok());
  const auto empty = message_of(sparse.value());
  EXPECT_EQ(empty.author_id, "");
  EXPECT_EQ(empty.content, "");
  EXPECT_EQ(empty.channel_id, "");
}

}  // namespace
}  // namespace marzipan::discord
