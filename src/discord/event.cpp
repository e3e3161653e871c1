#include "discord/event.hpp"

#include <string>

#include "settings.hpp"
#include "util/inflate.hpp"

namespace marzipan::discord {
namespace {

using Decoded = Lookup<const json::Document*>;

// The frame's JSON text: inflated into `inflated` when binary, else the frame itself.
Lookup<std::string_view> frame_text(std::string_view data, bool binary, std::string& inflated) {
  if (!binary) return data;
  auto decoded = compression::inflate_whole(data, compression::Wrapping::zlib,
                                            settings::gateway_message_limit);
  if (!decoded) return Lookup<std::string_view>::failure("compressed frame: " + decoded.error());
  inflated = std::move(decoded).value();
  return std::string_view(inflated);
}

Decoded checked(const json::Document& document) {
  if (!document.error.empty()) return Decoded::failure(document.error);
  if (document.trailing_text) return Decoded::failure("text after the JSON value");
  if (!document.root.is_object()) return Decoded::failure("not a JSON object");
  return &document;
}

}  // namespace

Lookup<json::Document> decode_frame(std::string_view data, bool binary) {
  std::string inflated;
  const auto text = frame_text(data, binary, inflated);
  if (!text) return Lookup<json::Document>::failure(text.error());
  auto document = json::parse(text.value());
  if (const auto fit = checked(document); !fit) return Lookup<json::Document>::failure(fit.error());
  return document;
}

Decoded FrameDecoder::decode(std::string_view data, bool binary) {
  std::string inflated;
  const auto text = frame_text(data, binary, inflated);
  if (!text) return Decoded::failure(text.error());
  return checked(reader_.parse(text.value()));
}

std::string_view text_at(const json::Document& event, json::Path path) {
  const auto found = json::get_value(event, path);
  if (!found) return {};
  const auto* text = found.value()->if_string();
  return text == nullptr ? std::string_view() : std::string_view(text->data(), text->size());
}

Message message_of(const json::Document& event) {
  return Message{std::string(text_at(event, {"d", "author", "id"})),
                 std::string(text_at(event, {"d", "content"})),
                 std::string(text_at(event, {"d", "channel_id"})),
                 std::chrono::steady_clock::now()};
}

}  // namespace marzipan::discord
