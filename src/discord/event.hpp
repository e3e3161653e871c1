#pragma once
// Gateway frames to events: what the reader does with every frame before it dispatches it.
#include <string_view>

#include "discord/message.hpp"
#include "util/json_path.hpp"
#include "util/lookup.hpp"

namespace marzipan::discord {

// One frame as a JSON object: a binary frame is a whole zlib stream, a text frame plain JSON.
Lookup<json::Document> decode_frame(std::string_view data, bool binary);

// The fields of a MESSAGE_CREATE event the bot reads; missing ones are empty.
Message message_of(const json::Document& event);

}  // namespace marzipan::discord
