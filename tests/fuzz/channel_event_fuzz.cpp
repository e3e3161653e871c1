// Channel and thread events as the gateway could send them: a frame read as the reader reads it,
// then the change of a channel event and the facts of its channel object. Whatever the bytes, a
// change names a snowflake id of at most 20 digits, a thread's update its parent likewise, and a
// channel object gives a thread its parent or nothing.
#include <string>

#include "discord/channel_marks.hpp"
#include "discord/event.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace marzipan;

bool usable_id(const std::string& id) {
  return !id.empty() && id.size() <= 20 &&
         id.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static discord::FrameDecoder decoder;
  const auto decoded = decoder.decode(fuzz::as_text(data, size), false);
  if (!decoded.ok() || !decoded.value() || decoded.value()->event == nullptr) return 0;
  const discord::Frame& frame = *decoded.value();
  const auto change = discord::channel_change_of(frame.event_type, *frame.event);
  if (change) {
    FUZZ_CHECK(discord::is_channel_event(frame.event_type));
    FUZZ_CHECK(usable_id(change->id));
    FUZZ_CHECK((change->what == discord::ChannelChange::What::thread_updated) ==
               !change->parent_id.empty());
    if (!change->parent_id.empty()) FUZZ_CHECK(usable_id(change->parent_id));
    FUZZ_CHECK(change->what != discord::ChannelChange::What::deleted || !change->nsfw);
  }
  if (const auto channel = json::get_value(*frame.event, {"d"})) {
    if (const auto facts = discord::channel_facts_of(*channel.value())) {
      const bool thread = facts->kind == discord::ChannelFacts::Kind::thread;
      FUZZ_CHECK(thread == !facts->parent_id.empty());
      if (thread) FUZZ_CHECK(usable_id(facts->parent_id));
      FUZZ_CHECK(facts->kind == discord::ChannelFacts::Kind::channel || !facts->nsfw);
    }
  }
  return 0;
}
