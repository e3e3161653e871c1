#include "discord/event.hpp"

#include <string>

#include "discord/inflate.hpp"
#include "settings.hpp"

namespace marzipan::discord {

Lookup<json::Document> decode_frame(std::string_view data, bool binary) {
  std::string inflated;
  if (binary) {
    auto decoded = inflate_whole(data, settings::gateway_message_limit);
    if (!decoded) return Lookup<json::Document>::failure("compressed frame: " + decoded.error());
    inflated = std::move(decoded).value();
  }
  auto document = json::parse(binary ? std::string_view(inflated) : data);
  if (!document.error.empty()) return Lookup<json::Document>::failure(document.error);
  if (document.trailing_text) return Lookup<json::Document>::failure("text after the JSON value");
  if (!document.root.is_object()) return Lookup<json::Document>::failure("not a JSON object");
  return document;
}

Message message_of(const json::Document& event) {
  return Message{json::get_text(event, {"d", "author", "id"}).value_or(""),
                 json::get_text(event, {"d", "content"}).value_or(""),
                 json::get_text(event, {"d", "channel_id"}).value_or("")};
}

}  // namespace marzipan::discord
