// Gateway frames as a hostile gateway could send them: the first byte picks a text frame, a
// binary frame taken as it is (damaged zlib), or a binary frame of the rest compressed (whole or
// cut short), so the parse behind the inflate is reached too.
#include <zlib.h>
#include <boost/json/parse.hpp>

#include <string>

#include "discord/defaults.hpp"
#include "discord/event.hpp"
#include "fuzz_check.hpp"
#include "util/inflate.hpp"

namespace {

using namespace marzipan;

std::string zlib_compressed(std::string_view text) {
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  std::string packed(length, '\0');
  const int result = compress2(reinterpret_cast<Bytef*>(packed.data()), &length,
                               reinterpret_cast<const Bytef*>(text.data()),
                               static_cast<uLong>(text.size()), Z_BEST_SPEED);
  FUZZ_CHECK(result == Z_OK);
  packed.resize(length);
  return packed;
}

bool same(const discord::Message& a, const discord::Message& b) {
  return a.author_id == b.author_id && a.content == b.content && a.channel_id == b.channel_id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const bool binary = (mode & 1) != 0;
  std::string frame(rest);
  if (binary && (mode & 2) != 0) {
    frame = zlib_compressed(rest);
    if ((mode & 4) != 0) frame.resize(frame.size() / 2);
  }
  // The most text a frame can stand for: itself, or what the inflate may produce.
  const std::size_t text_bound = binary ? discord::defaults::gateway_message_limit : frame.size();

  const auto whole = discord::decode_frame(frame, binary);
  FUZZ_CHECK(whole.ok() == whole.error().empty());
  discord::FrameDecoder decoder;
  const auto first = decoder.decode(frame, binary);
  FUZZ_CHECK(first.ok() == first.error().empty());
  // The one-pass reading of op, s and t agrees with the tree of the whole frame, and builds the
  // tree for the frames the bot reads. (The tree's parse is limited to a shallower nesting, so a
  // frame only the reading accepts can exist; never the other way round.)
  if (whole.ok()) {
    FUZZ_CHECK(first.ok());
    FUZZ_CHECK(first.value().has_value());
    const discord::Frame& head = *first.value();
    const util::json::Document& tree = whole.value();
    FUZZ_CHECK(head.op == util::json::get_integer(tree, {"op"}).value_or(0));
    const auto sequence = util::json::get_integer(tree, {"s"});
    FUZZ_CHECK(head.sequence.has_value() == sequence.ok());
    if (sequence) FUZZ_CHECK(*head.sequence == sequence.value());
    const std::string_view type = discord::text_at(tree, {"t"});
    if (type.size() <= 128) FUZZ_CHECK(head.type == type);
    FUZZ_CHECK(head.event_type == discord::event_type_of(head.type));
    FUZZ_CHECK((head.event != nullptr) ==
               (head.op != 0 || discord::is_read_event(head.event_type)));
  }
  // Strictness, whichever parser checked the frame: the decoder takes only a JSON object nested
  // no deeper than its bound, and refuses one only where the tree's shallower bound refuses it.
  std::string text = frame;
  bool inflated = true;
  if (binary) {
    auto unpacked =
        util::compression::inflate_whole(frame, util::compression::Wrapping::zlib,
                                         marzipan::discord::defaults::gateway_message_limit);
    inflated = unpacked.ok();
    if (inflated) text = std::move(unpacked).value();
  }
  boost::json::parse_options deep;
  deep.max_depth = marzipan::discord::defaults::gateway_frame_depth_limit;
  boost::system::error_code error;
  const bool deep_object =
      inflated && boost::json::parse(text, error, {}, deep).is_object() && !error;
  if (first.ok()) FUZZ_CHECK(deep_object);
  if (deep_object && !first.ok()) FUZZ_CHECK(!whole.ok());

  if (!first.ok() || !first.value() || first.value()->event == nullptr) return 0;
  FUZZ_CHECK(whole.ok());
  const util::json::Document& event = *first.value()->event;
  FUZZ_CHECK(event.root.is_object());
  const discord::Message message = discord::message_of(event);
  FUZZ_CHECK(same(message, discord::message_of(whole.value())));
  FUZZ_CHECK(message.author_id.size() + message.content.size() + message.channel_id.size() <=
             text_bound);

  // The decoder reuses its storage: a second frame in between must not change what the first
  // one decodes to.
  FUZZ_CHECK(decoder.decode(R"({"op":11})", false).ok());
  const auto again = decoder.decode(frame, binary);
  FUZZ_CHECK(again.ok() && again.value() && again.value()->event != nullptr);
  FUZZ_CHECK(same(message, discord::message_of(*again.value()->event)));
  (void)discord::text_at(*again.value()->event, {"t"});
  (void)discord::text_at(*again.value()->event, {"d", "author", "id", "x"});
  return 0;
}
