// The gateway reader's path for one MESSAGE_CREATE, without a network: inflate (or not), parse
// with the connection's reused decoder, read the message, run the cheap checks, and for a command
// its coroutine, whose reply goes to a post that drops it. Items per second are frames per second.
// Also the decode of a server's GUILD_CREATE under each gateway compression.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>
#include <vector>

#include "bot/handler.hpp"
#include "discord/channel_marks.hpp"
#include "discord/event.hpp"
#include "support/compressed_stream.hpp"
#include "support/discord_traffic.hpp"
#include "support/fake_discord.hpp"
#include "util/random.hpp"

namespace {

using namespace marzipan;
using namespace marzipan::bot;

// A message event shaped like Discord's, with the fields the bot ignores as well.
std::string message_event(const std::string& content) {
  boost::json::object author{{"id", "81234567890123456"},
                             {"username", "someone"},
                             {"discriminator", "0420"},
                             {"avatar", "3f2b2c9a0d1e4f5a6b7c8d9e0f1a2b3c"},
                             {"public_flags", 0}};
  boost::json::object data{
      {"type", 0},
      {"tts", false},
      {"timestamp", "2026-12-22T13:07:09.000000+00:00"},
      {"pinned", false},
      {"nonce", "912345678901234567"},
      {"mentions", boost::json::array{}},
      {"mention_roles", boost::json::array{}},
      {"mention_everyone", false},
      {"member", boost::json::object{{"roles", boost::json::array{}}, {"mute", false}}},
      {"id", "912345678901234568"},
      {"flags", 0},
      {"embeds", boost::json::array{}},
      {"edited_timestamp", nullptr},
      {"content", content},
      {"channel_id", "712345678901234567"},
      {"author", author},
      {"attachments", boost::json::array{}},
      {"guild_id", "612345678901234567"}};
  return boost::json::serialize(
      boost::json::object{{"t", "MESSAGE_CREATE"}, {"s", 42}, {"op", 0}, {"d", data}});
}

void decode_and_dispatch(benchmark::State& state, const std::string& frame, bool binary) {
  const PostReply post = [](std::string_view, std::string text) { benchmark::DoNotOptimize(text); };
  const ImageLookup no_images = [](std::string) -> util::loop::Task<std::string> {
    co_return std::string();
  };  // never reached
  const std::string own_user_id = "1000";
  discord::FrameDecoder decoder;
  boost::asio::io_context io(1);  // stands for the loop: the command's coroutine runs on it
  util::random::seed(util::random::of(io.get_executor()), 1);
  for (auto _ : state) {
    const auto decoded = decoder.decode(frame, binary);
    if (!decoded || !decoded.value() || decoded.value()->type != "MESSAGE_CREATE") {
      state.SkipWithError("frame did not decode");
      break;
    }
    auto message = discord::message_of(*decoded.value()->event);
    auto command = message_command(own_user_id, message);
    if (!command) continue;
    boost::asio::co_spawn(io,
                          answer(std::move(*command), message_replies(post, message.channel_id),
                                 [no_images](const discord::ChannelSeen&) { return no_images; }),
                          boost::asio::detached);
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void CompressedRoll(benchmark::State& state) {
  decode_and_dispatch(state, testing::zlib_compress(message_event("m.roll")), true);
}
void PlainRoll(benchmark::State& state) {
  decode_and_dispatch(state, message_event("m.roll"), false);
}
void CompressedCoinflipWithFaces(benchmark::State& state) {
  decode_and_dispatch(state, testing::zlib_compress(message_event("m.coinflip heads tails")), true);
}
void CompressedIgnoredChatter(benchmark::State& state) {
  decode_and_dispatch(
      state, testing::zlib_compress(message_event("just people talking about their day")), true);
}

// The decode alone, with the reused decoder and with a parser made for every frame.
void CompressedDecodeOnly(benchmark::State& state) {
  const auto frame = testing::zlib_compress(message_event("m.roll"));
  discord::FrameDecoder decoder;
  for (auto _ : state) benchmark::DoNotOptimize(decoder.decode(frame, true));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void CompressedDecodeOnlyFreshParser(benchmark::State& state) {
  const auto frame = testing::zlib_compress(message_event("m.roll"));
  for (auto _ : state) benchmark::DoNotOptimize(discord::decode_frame(frame, true));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void PlainDecodeOnly(benchmark::State& state) {
  const auto frame = message_event("m.roll");
  discord::FrameDecoder decoder;
  for (auto _ : state) benchmark::DoNotOptimize(decoder.decode(frame, false));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void PlainDecodeOnlyFreshParser(benchmark::State& state) {
  const auto frame = message_event("m.roll");
  for (auto _ : state) benchmark::DoNotOptimize(discord::decode_frame(frame, false));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A server's GUILD_CREATE, which the reader checks and reads for its channels' marks only, without
// a tree of the rest: items per second are frames per second, bytes per second bytes of JSON after
// inflating.
std::string guild_create_frame(std::int64_t sequence, const std::string& guild) {
  return testing::dispatch_frame(sequence, {"GUILD_CREATE", guild});
}

bool is_read_guild_create(const Result<std::optional<discord::Frame>>& decoded) {
  return decoded && decoded.value() && decoded.value()->type == "GUILD_CREATE" &&
         decoded.value()->event != nullptr;
}

// Each frame a zlib stream of its own, cycling through a few servers' frames.
void decode_payload_frames(benchmark::State& state, const std::vector<std::string>& texts) {
  std::vector<std::string> frames;
  std::size_t json_bytes = 0;
  for (const auto& text : texts) {
    frames.push_back(testing::zlib_compress(text));
    json_bytes += text.size();
  }
  discord::FrameDecoder decoder;
  std::size_t next = 0;
  for (auto _ : state) {
    if (!is_read_guild_create(decoder.decode(frames[next], true))) {
      state.SkipWithError("frame did not decode");
      break;
    }
    next = (next + 1) % frames.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * json_bytes / texts.size()));
}

// One connection's stream: the messages of differing servers decoded in order; when they run out
// a fresh decoder starts the same stream again, outside the timed part.
void decode_stream_messages(benchmark::State& state, const std::vector<std::string>& texts,
                            testing::CompressedStream::Format format) {
  testing::CompressedStream stream(format);
  std::vector<std::string> messages;
  std::size_t json_bytes = 0;
  for (const auto& text : texts) {
    messages.push_back(stream.message(text));
    json_bytes += text.size();
  }
  const auto compression = format == testing::CompressedStream::Format::zlib
                               ? discord::Compression::zlib_stream
                               : discord::Compression::zstd_stream;
  auto decoder = std::make_unique<discord::FrameDecoder>(compression);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == messages.size()) {
      state.PauseTiming();
      decoder = std::make_unique<discord::FrameDecoder>(compression);
      next = 0;
      state.ResumeTiming();
    }
    if (!is_read_guild_create(decoder->decode(messages[next++], true))) {
      state.SkipWithError("message did not decode");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * json_bytes / texts.size()));
}

std::vector<std::string> ordinary_guild_frames(std::int64_t count) {
  std::vector<std::string> texts;
  for (std::int64_t n = 0; n < count; ++n)
    texts.push_back(guild_create_frame(n + 2, testing::ordinary_guild(n)));
  return texts;
}

constexpr std::int64_t servers_per_stream = 64;

// Frames as plain text, one after another: read (a GUILD_CREATE) or dropped (any other name).
void decode_texts(benchmark::State& state, const std::vector<std::string>& texts, bool read) {
  discord::FrameDecoder decoder;
  std::size_t next = 0, json_bytes = 0;
  for (const auto& text : texts) json_bytes += text.size();
  for (auto _ : state) {
    const auto decoded = decoder.decode(texts[next], false);
    if (read ? !is_read_guild_create(decoded) : !(decoded && decoded.value())) {
      state.SkipWithError("frame did not decode");
      break;
    }
    next = (next + 1) % texts.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * json_bytes / texts.size()));
}

// The same servers under another event's name, which the reader checks and drops: what reading
// the channels adds.
std::vector<std::string> renamed_dropped(std::vector<std::string> texts) {
  for (auto& text : texts) text.replace(text.find("GUILD_CREATE"), 12, "GUILD_UPDATE");
  return texts;
}

// The same frames as plain text: the check as JSON and the channels' read, which every
// compression adds to.
void OrdinaryGuildCreateText(benchmark::State& state) {
  decode_texts(state, ordinary_guild_frames(16), true);
}
void OrdinaryGuildDroppedText(benchmark::State& state) {
  decode_texts(state, renamed_dropped(ordinary_guild_frames(16)), false);
}
void LargeGuildCreateText(benchmark::State& state) {
  decode_texts(state, {guild_create_frame(2, testing::large_guild(0))}, true);
}
void LargeGuildDroppedText(benchmark::State& state) {
  decode_texts(state, renamed_dropped({guild_create_frame(2, testing::large_guild(0))}), false);
}
void OrdinaryGuildCreatePayload(benchmark::State& state) {
  decode_payload_frames(state, ordinary_guild_frames(16));
}
void OrdinaryGuildCreateZlibStream(benchmark::State& state) {
  decode_stream_messages(state, ordinary_guild_frames(servers_per_stream),
                         testing::CompressedStream::Format::zlib);
}
void OrdinaryGuildCreateZstdStream(benchmark::State& state) {
  decode_stream_messages(state, ordinary_guild_frames(servers_per_stream),
                         testing::CompressedStream::Format::zstd);
}
void LargeGuildCreatePayload(benchmark::State& state) {
  decode_payload_frames(state, {guild_create_frame(2, testing::large_guild(0))});
}
void LargeGuildCreateZstdStream(benchmark::State& state) {
  decode_stream_messages(state,
                         {guild_create_frame(2, testing::large_guild(0)),
                          guild_create_frame(3, testing::large_guild(1)),
                          guild_create_frame(4, testing::large_guild(2))},
                         testing::CompressedStream::Format::zstd);
}

// A channel event as the reader sees it: CHANNEL_UPDATE is read (its tree built, the change of
// an age-restricted mark taken from it), the same frame as CHANNEL_CREATE only checked and dropped.
void channel_event(benchmark::State& state, std::string_view as_type) {
  std::string data;
  for (const auto& event : testing::everyday_events(false))
    if (event.type == "CHANNEL_UPDATE") data = event.data;
  const std::string frame = testing::dispatch_frame(7, {std::string(as_type), data});
  discord::FrameDecoder decoder;
  for (auto _ : state) {
    const auto decoded = decoder.decode(frame, false);
    if (!decoded.ok() || !decoded.value()) {
      state.SkipWithError("frame did not decode");
      break;
    }
    const auto* event = decoded.value()->event;
    if (event != nullptr)
      benchmark::DoNotOptimize(discord::channel_change_of(decoded.value()->event_type, *event));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
void ChannelUpdateRead(benchmark::State& state) { channel_event(state, "CHANNEL_UPDATE"); }
void ChannelCreateDropped(benchmark::State& state) { channel_event(state, "CHANNEL_CREATE"); }

BENCHMARK(CompressedRoll);
BENCHMARK(PlainRoll);
BENCHMARK(CompressedCoinflipWithFaces);
BENCHMARK(CompressedIgnoredChatter);
BENCHMARK(CompressedDecodeOnly);
BENCHMARK(CompressedDecodeOnlyFreshParser);
BENCHMARK(PlainDecodeOnly);
BENCHMARK(PlainDecodeOnlyFreshParser);
BENCHMARK(OrdinaryGuildCreateText);
BENCHMARK(OrdinaryGuildDroppedText);
BENCHMARK(LargeGuildCreateText);
BENCHMARK(LargeGuildDroppedText);
BENCHMARK(OrdinaryGuildCreatePayload);
BENCHMARK(OrdinaryGuildCreateZlibStream);
BENCHMARK(OrdinaryGuildCreateZstdStream);
BENCHMARK(LargeGuildCreatePayload)->Unit(benchmark::kMillisecond);
BENCHMARK(LargeGuildCreateZstdStream)->Unit(benchmark::kMillisecond);
BENCHMARK(ChannelUpdateRead);
BENCHMARK(ChannelCreateDropped);

}  // namespace

BENCHMARK_MAIN();
