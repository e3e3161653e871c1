// The gateway reader's path for one MESSAGE_CREATE, without a network: inflate (or not), parse
// with the connection's reused decoder, read the message, run the cheap checks, and for a command
// its coroutine, whose reply goes to a post that drops it. Items per second are frames per second.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "discord/event.hpp"
#include "handler.hpp"
#include "support/fake_discord.hpp"
#include "util/random.hpp"

namespace {

using namespace marzipan;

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
  random::seed(1);
  const PostReply post = [](std::string_view, std::string text) { benchmark::DoNotOptimize(text); };
  const ImageLookup no_images = [](std::string) -> loop::Task<std::string> {
    co_return std::string();
  };  // never reached
  const std::string own_user_id = "1000";
  discord::FrameDecoder decoder;
  boost::asio::io_context io(1);  // stands for the loop: the command's coroutine runs on it
  for (auto _ : state) {
    const auto decoded = decoder.decode(frame, binary);
    if (!decoded || !decoded.value() || decoded.value()->type != "MESSAGE_CREATE") {
      state.SkipWithError("frame did not decode");
      break;
    }
    auto message = discord::message_of(*decoded.value()->event);
    if (!may_be_command(own_user_id, message)) continue;
    boost::asio::co_spawn(io, message_create(own_user_id, std::move(message), post, no_images),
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

BENCHMARK(CompressedRoll);
BENCHMARK(PlainRoll);
BENCHMARK(CompressedCoinflipWithFaces);
BENCHMARK(CompressedIgnoredChatter);
BENCHMARK(CompressedDecodeOnly);
BENCHMARK(CompressedDecodeOnlyFreshParser);
BENCHMARK(PlainDecodeOnly);
BENCHMARK(PlainDecodeOnlyFreshParser);

}  // namespace

BENCHMARK_MAIN();
