#include "discord/event.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>
#include <utility>

#include "discord/defaults.hpp"
#include "support/compressed_stream.hpp"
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
      EXPECT_EQ(util::json::get_integer(decoded.value(), {"s"}).value_or(0), 3) << c.name;
    }
  }
}

TEST(DecodeFrame, CompressedFramePastTheMessageLimitFailsWhileInflating) {
  std::string text = R"({"op":0,"s":3,"t":"MESSAGE_CREATE","d":{}})";
  // A few kilobytes once compressed.
  text.resize(discord::defaults::gateway_message_limit + 1, ' ');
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

TEST(ReadyOf, ReadsTheSessionAndTheIdsAndLeavesMissingOrMistypedOnesEmpty) {
  struct Case {
    const char* frame;
    Ready ready;
  };
  const Case cases[] = {
      {R"({"op":0,"t":"READY","d":{"session_id":"abc","resume_gateway_url":"wss://r.example",)"
       R"("user":{"id":"12"},"application":{"id":"34"}}})",
       {"abc", "wss://r.example", "12", "34"}},
      {R"({"op":0,"t":"READY","d":{"session_id":5,"user":{"id":12},"application":"34"}})", {}},
  };
  for (const auto& c : cases) {
    const auto frame = decode_frame(c.frame, false);
    ASSERT_TRUE(frame.ok()) << c.frame;
    EXPECT_TRUE(ready_of(frame.value()) == c.ready) << c.frame;
  }
}

struct HeadCase {
  const char* name;
  std::string frame;
  std::int64_t op;
  std::optional<std::int64_t> sequence;
  std::string type;
  bool built;  // whether the frame was parsed into a tree
};
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class FrameHeads : public ::testing::TestWithParam<HeadCase> {};

// op, s and t are read from any order of members; only the events the bot reads become a tree.
TEST_P(FrameHeads, AreReadInAnyOrderAndOnlyReadEventsAreBuilt) {
  const auto& c = GetParam();
  FrameDecoder decoder;
  const auto decoded = decoder.decode(c.frame, false);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_TRUE(decoded.value().has_value());
  const Frame& frame = *decoded.value();
  EXPECT_EQ(frame.op, c.op);
  EXPECT_EQ(frame.sequence, c.sequence);
  EXPECT_EQ(frame.type, c.type);
  EXPECT_EQ(frame.event != nullptr, c.built);
  if (c.built && c.type == "MESSAGE_CREATE") {
    EXPECT_EQ(message_of(*frame.event).content, "m.roll");
  }
}

// t is decoded once, exactly: a near name, another case or an event the bot ignores is other.
TEST(EventTypeOf, NamesTheReadEventsExactlyAndEverythingElseIsOther) {
  const std::pair<std::string_view, EventType> cases[] = {
      {"READY", EventType::ready},
      {"RESUMED", EventType::resumed},
      {"MESSAGE_CREATE", EventType::message_create},
      {"INTERACTION_CREATE", EventType::interaction_create},
      {"CHANNEL_CREATE", EventType::channel_create},
      {"CHANNEL_UPDATE", EventType::channel_update},
      {"CHANNEL_DELETE", EventType::channel_delete},
      {"THREAD_CREATE", EventType::thread_create},
      {"THREAD_UPDATE", EventType::thread_update},
      {"THREAD_DELETE", EventType::thread_delete},
      {"GUILD_CREATE", EventType::guild_create},
      {"GUILD_UPDATE", EventType::other},
      {"THREAD_LIST_SYNC", EventType::other},
      {"ready", EventType::other},
      {"MESSAGE_CREATE ", EventType::other},
      {"MESSAGE_CREAT", EventType::other},
      {"", EventType::other},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(event_type_of(name), type) << name;
    EXPECT_EQ(is_read_event(type), type != EventType::other) << name;
  }
  EXPECT_TRUE(is_channel_event(EventType::thread_delete));
  EXPECT_TRUE(is_channel_event(EventType::guild_create));
  EXPECT_FALSE(is_channel_event(EventType::message_create));

  FrameDecoder decoder;
  const auto decoded = decoder.decode(R"({"op":0,"s":1,"t":"THREAD_UPDATE","d":{}})", false);
  ASSERT_TRUE(decoded.ok() && decoded.value());
  EXPECT_EQ(decoded.value()->event_type, EventType::thread_update);
}

std::string deeply_nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + "{\"a\":1}" +
         std::string(static_cast<std::size_t>(depth), ']');
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameHeads,
    ::testing::Values(
        HeadCase{"TypeAfterData",
                 R"({"op":0,"s":7,"d":{"content":"m.roll","t":"x"},"t":"MESSAGE_CREATE"})", 0, 7,
                 "MESSAGE_CREATE", true},
        HeadCase{"SequenceFirst", R"({"s":8,"t":"MESSAGE_CREATE","d":{"content":"m.roll"},"op":0})",
                 0, 8, "MESSAGE_CREATE", true},
        HeadCase{
            "IgnoredEventIsNotBuilt",
            R"({"op":0,"s":9,"t":"GUILD_UPDATE","d":{"id":"1","channels":[{"id":"2","s":3,"t":"x"}]}})",
            0, 9, "GUILD_UPDATE", false},
        HeadCase{
            "GuildCreateIsReadForItsChannelsOnly",
            R"({"op":0,"s":9,"t":"GUILD_CREATE","d":{"id":"1","channels":[{"id":"2","s":3,"t":"x"}]}})",
            0, 9, "GUILD_CREATE", true},
        HeadCase{"NestedNamesDoNotCount",
                 R"({"d":{"op":5,"s":99,"t":"READY"},"op":0,"s":10,"t":"TYPING_START"})", 0, 10,
                 "TYPING_START", false},
        HeadCase{"FutureEventWithNullData", R"({"op":0,"s":11,"t":"SOMETHING_NEW","d":null})", 0,
                 11, "SOMETHING_NEW", false},
        HeadCase{"FutureEventWithArrayData",
                 R"({"t":"SOMETHING_NEW","op":0,"d":[1,"two",{"three":3}],"s":12})", 0, 12,
                 "SOMETHING_NEW", false},
        HeadCase{"FutureEventWithNumberData", R"({"op":0,"s":13,"t":"SOMETHING_NEW","d":-1.5e300})",
                 0, 13, "SOMETHING_NEW", false},
        HeadCase{"FutureEventNestedDeeply",
                 R"({"op":0,"s":14,"t":"SOMETHING_NEW","d":)" + deeply_nested(200) + "}", 0, 14,
                 "SOMETHING_NEW", false},
        HeadCase{"EscapedTypeIsDecoded",
                 R"({"op":0,"s":15,"t":"MESSAGE\u005fCREATE","d":{"content":"m.roll"}})", 0, 15,
                 "MESSAGE_CREATE", true},
        HeadCase{"NullSequence", R"({"op":0,"s":null,"t":"PRESENCE_UPDATE","d":{}})", 0,
                 std::nullopt, "PRESENCE_UPDATE", false},
        HeadCase{"FractionIsNoSequence", R"({"op":0,"s":16.5,"t":"PRESENCE_UPDATE","d":{}})", 0,
                 std::nullopt, "PRESENCE_UPDATE", false},
        HeadCase{"ArrayIsNoSequence", R"({"op":0,"s":[18],"t":"PRESENCE_UPDATE","d":{}})", 0,
                 std::nullopt, "PRESENCE_UPDATE", false},
        HeadCase{"ObjectIsNoSequence", R"({"op":0,"s":{"s":19},"t":"PRESENCE_UPDATE","d":{}})", 0,
                 std::nullopt, "PRESENCE_UPDATE", false},
        HeadCase{"NumberAfterANestedObjectIsNoSequence",
                 R"({"s":[{"a":1},20],"op":0,"t":"PRESENCE_UPDATE","d":{}})", 0, std::nullopt,
                 "PRESENCE_UPDATE", false},
        HeadCase{"OtherOpsAreBuilt",
                 R"({"t":null,"s":null,"op":10,"d":{"heartbeat_interval":41250}})", 10,
                 std::nullopt, "", true},
        HeadCase{"LongTypeNamesNoEvent",
                 R"({"op":0,"s":17,"t":")" + std::string(300, 'A') + R"(","d":{}})", 0, 17, "",
                 false}),
    [](const auto& named) { return std::string(named.param.name); });

TEST(FrameDecoder, RefusesWhatIsNotOneJsonObject) {
  const char* const bad[] = {
      R"({"op":0,"s":5,"t":"GUILD_CREATE","d":{"channels":[1,}})",  // malformed inside data
      R"({"op":0,"s":5,"t":"GUILD_CREATE","d":{}} x)",
      R"([{"op":0}])",
      "42",
      "",
      "{\"op\":0,\"t\":\"GUILD_CREATE\",\"d\":\"\xff\"}",  // not UTF-8
  };
  FrameDecoder decoder;
  for (const char* frame : bad) EXPECT_FALSE(decoder.decode(frame, false).ok()) << frame;
  EXPECT_FALSE(decoder.stream_broken());
  // Deeper than the frame limit: refused without exhausting anything.
  const auto deep = R"({"op":0,"t":"X","d":)" + deeply_nested(100000) + "}";
  EXPECT_FALSE(decoder.decode(deep, false).ok());
  EXPECT_TRUE(decoder.decode(R"({"op":11})", false).ok());
}

struct StreamCase {
  const char* name;
  Compression compression;
  testing::CompressedStream::Format format;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamCompression : public ::testing::TestWithParam<StreamCase> {};

std::string guild_create(std::int64_t sequence) {
  std::string channels;
  for (int i = 0; i < 400; ++i) {
    channels += std::string(i ? "," : "") + R"({"id":")" + std::to_string(7000 + i) +
                R"(","name":"channel-)" + std::to_string(i) + R"(","type":0})";
  }
  return R"({"t":"GUILD_CREATE","s":)" + std::to_string(sequence) +
         R"(,"op":0,"d":{"id":"1","channels":[)" + channels + "]}}";
}

// One stream for the connection: many frames, each a message of the same stream, larger ones
// than the reader's first block among them.
TEST_P(StreamCompression, DecodesAConnectionsFramesFromOneStream) {
  testing::CompressedStream gateway(GetParam().format);
  FrameDecoder decoder(GetParam().compression);
  for (std::int64_t s = 1; s <= 50; ++s) {
    const auto decoded = decoder.decode(gateway.message(guild_create(s)), true);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_TRUE(decoded.value().has_value());
    EXPECT_EQ(decoded.value()->sequence, s);
    EXPECT_EQ(decoded.value()->type, "GUILD_CREATE");
  }
  const auto message = decoder.decode(
      gateway.message(R"({"op":0,"s":51,"t":"MESSAGE_CREATE","d":{"content":"m.roll"}})"), true);
  ASSERT_TRUE(message.ok() && message.value().has_value()) << message.error();
  EXPECT_EQ(message_of(*message.value()->event).content, "m.roll");
  // Text frames are plain JSON on any connection.
  EXPECT_TRUE(decoder.decode(R"({"op":11})", false).ok());
}

TEST_P(StreamCompression, DamagedDataBreaksTheStreamForGood) {
  testing::CompressedStream gateway(GetParam().format);
  FrameDecoder decoder(GetParam().compression);
  ASSERT_TRUE(decoder.decode(gateway.message(R"({"op":11})"), true).ok());
  std::string damaged = gateway.message(guild_create(2));
  for (std::size_t i = 0; i + 4 < damaged.size(); i += 7)
    damaged[i] = static_cast<char>(~damaged[i]);
  EXPECT_FALSE(decoder.decode(damaged, true).ok());
  EXPECT_TRUE(decoder.stream_broken());
  EXPECT_FALSE(decoder.decode(gateway.message(R"({"op":11})"), true).ok());
}

TEST_P(StreamCompression, APayloadPastTheLimitFailsWhileInflating) {
  testing::CompressedStream gateway(GetParam().format);
  constexpr std::size_t limit = 1u << 20;
  FrameDecoder decoder(GetParam().compression, limit);
  std::string text = R"({"op":0,"s":1,"t":"GUILD_CREATE","d":{}})";
  text.resize(limit + 1, ' ');
  const auto decoded = decoder.decode(gateway.message(text), true);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().find("too large"), std::string::npos) << decoded.error();
  EXPECT_TRUE(decoder.stream_broken());
}

INSTANTIATE_TEST_SUITE_P(Formats, StreamCompression,
                         ::testing::Values(StreamCase{"ZlibStream", Compression::zlib_stream,
                                                      testing::CompressedStream::Format::zlib},
                                           StreamCase{"ZstdStream", Compression::zstd_stream,
                                                      testing::CompressedStream::Format::zstd}),
                         [](const auto& named) { return std::string(named.param.name); });

// A zlib-stream payload may come in several messages; only the one ending in the flush marker
// completes it.
TEST(ZlibStream, APayloadSplitOverMessagesIsDecodedAtItsFlush) {
  testing::CompressedStream gateway(testing::CompressedStream::Format::zlib);
  FrameDecoder decoder(Compression::zlib_stream);
  const std::string message = gateway.message(guild_create(4));
  const auto first = decoder.decode(message.substr(0, message.size() / 2), true);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first.value().has_value());
  const auto second = decoder.decode(message.substr(message.size() / 2), true);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(second.value().has_value());
  EXPECT_EQ(second.value()->sequence, 4);
}

}  // namespace
}  // namespace marzipan::discord
