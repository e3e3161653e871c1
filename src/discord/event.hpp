#pragma once
// Gateway frames to events: what the reader does with every frame before it dispatches it.
#include <string_view>

#include "discord/message.hpp"
#include "util/json_path.hpp"
#include "util/lookup.hpp"

namespace marzipan::discord {

// One frame as a JSON object: a binary frame is a whole zlib stream, a text frame plain JSON.
Lookup<json::Document> decode_frame(std::string_view data, bool binary);

// The same decoding for a connection's frames, one after another, reusing the parser's storage:
// the event stays valid until the next decode.
class FrameDecoder {
 public:
  Lookup<const json::Document*> decode(std::string_view data, bool binary);

 private:
  json::Reader reader_;
};

// The fields of a MESSAGE_CREATE event the bot reads; missing ones are empty.
Message message_of(const json::Document& event);

// A text member at `path` without a copy (empty when missing or not text); valid with the event.
std::string_view text_at(const json::Document& event, json::Path path);

}  // namespace marzipan::discord
