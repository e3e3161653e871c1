#pragma once
// Gateway frames to events: what the reader does with every frame before it dispatches it. Every
// frame is checked as JSON and its op, s and t read; a tree of the whole frame is built only for
// the frames the bot reads, so a server's GUILD_CREATE (tens of KB to MB) costs one pass.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discord/defaults.hpp"
#include "discord/message.hpp"
#include "discord/protocol.hpp"
#include "util/inflate.hpp"
#include "util/json_path.hpp"
#include "util/result.hpp"

namespace marzipan::discord {

// How the gateway compresses what it sends. payload: a binary frame is a whole zlib stream of its
// own, a text frame plain JSON. zlib-stream and zstd-stream: the connection's binary frames are
// one compressed stream; a zlib-stream payload ends with a flush (00 00 FF FF).
enum class Compression { payload, zlib_stream, zstd_stream };

// The name of the gateway query's compress= value; empty for payload compression.
std::string_view compression_name(Compression compression);

// A dispatch's t, decoded once where the frame is read: the events the bot reads, and other.
enum class EventType {
  ready,
  resumed,
  message_create,
  interaction_create,
  channel_create,
  channel_update,
  channel_delete,
  thread_create,
  thread_update,
  thread_delete,
  guild_create,  // read only for its channels' and threads' marks (guild_channels)
  other,
};
EventType event_type_of(std::string_view type);

// Whether the bot reads a dispatch's data: READY, RESUMED, MESSAGE_CREATE, INTERACTION_CREATE,
// and the events that tell a channel's age-restricted mark: channel and thread creates, updates
// and deletions, and GUILD_CREATE's channels and threads.
bool is_read_event(EventType type);
// Whether a dispatch of `type` may change a channel's age-restricted mark (all of those but the
// first four).
bool is_channel_event(EventType type);
// The most channels and threads of one GUILD_CREATE that are read; Discord allows a server 500
// channels and some thousand active threads.
inline constexpr std::size_t guild_channels_limit = 10000;

// One frame as the reader sees it. Valid until the decoder's next decode.
struct Frame {
  std::int64_t op = protocol::op_dispatch;  // as is a missing or non-integer op
  std::optional<std::int64_t> sequence;     // s, when an integer
  std::string_view type;                    // t, when a text
  EventType event_type = EventType::other;  // t decoded
  // The whole frame, parsed, for every op but a dispatch and for the dispatches the bot reads;
  // nullptr for every other dispatch. For GUILD_CREATE only {"d":{"channels":[...],"threads":
  // [...]}}, each channel with nothing but its id, type, nsfw, flags and parent_id.
  const util::json::Document* event = nullptr;
};

// One frame as a JSON object: a binary frame is a whole zlib stream, a text frame plain JSON.
Result<util::json::Document> decode_frame(std::string_view data, bool binary);

// One connection's frames, decoded one after another with the parser's storage and the
// decompression stream kept between them.
class FrameDecoder {
 public:
  explicit FrameDecoder(Compression compression = Compression::payload,
                        std::size_t message_limit = defaults::gateway_message_limit);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // One WebSocket message: a frame, nullopt while a zlib-stream payload goes on in the next
  // message, or why it cannot be decoded. Once stream_broken(), no later message can be.
  Result<std::optional<Frame>> decode(std::string_view data, bool binary);
  // The connection's compressed stream failed (damaged, or a payload past the limit): the
  // connection must end.
  bool stream_broken() const { return broken_; }

 private:
  struct Scanner;
  Result<std::optional<Frame>> read(std::string_view text);
  bool read_fast(std::string_view text, bool padded, Frame& frame);
  // The frame with its tree when the bot reads it.
  Result<std::optional<Frame>> with_event(std::string_view text, Frame frame);
  // GUILD_CREATE's channels and threads, read in a pass of their own into guild_channels_.
  void read_guild_channels(std::string_view text);
  void release_buffer();

  Compression compression_;
  std::size_t message_limit_;
  std::optional<util::compression::StreamInflater> stream_;
  std::string inflated_;  // the payload inflated so far
  std::string type_;      // t of the last frame
  bool broken_ = false;
  std::unique_ptr<Scanner> scanner_;
  util::json::Reader reader_;
  std::optional<util::json::Document> guild_channels_;  // on the scanner's storage
};

// The fields of a MESSAGE_CREATE event the bot reads; missing ones are empty.
Message message_of(const util::json::Document& event);

// A text member at `path` without a copy (empty when missing or not text); valid with the event.
std::string_view text_at(const util::json::Document& event, util::json::Path path);

// What READY tells, read in one place; missing fields are empty.
struct Ready {
  std::string session_id;
  std::string resume_url;  // resume_gateway_url (API v10), as sent: its user checks it
  std::string user_id;     // the bot's own
  std::string application_id;

  bool operator==(const Ready&) const = default;
};
Ready ready_of(const util::json::Document& event);

}  // namespace marzipan::discord
