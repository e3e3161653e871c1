// Channel and thread events as the gateway could send them: a frame read as the reader reads it,
// then the changes of a channel event (a GUILD_CREATE's channels among them) and the facts of its
// channel object. Whatever the bytes, a change names a snowflake id of at most 20 digits, a
// thread's update its parent likewise, and a channel object gives a thread its parent or nothing.
#include <string>

#include "discord/channel_marks.hpp"
#include "discord/event.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace marzipan;

bool usable_id(const std::string& id) {
  return !id.empty() && id.size() <= 20 && id.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static discord::FrameDecoder decoder;
  const auto decoded = decoder.decode(fuzz::as_text(data, size), false);
  if (!decoded.ok() || !decoded.value() || decoded.value()->event == nullptr) return 0;
  const discord::Frame& frame = *decoded.value();
  const auto changes = discord::channel_changes_of(frame.event_type, *frame.event);
  FUZZ_CHECK(changes.empty() || discord::is_channel_event(frame.event_type));
  FUZZ_CHECK(changes.size() <= discord::guild_channels_limit);
  for (const auto& change : changes) {
    FUZZ_CHECK(usable_id(change.id));
    const bool updated = change.what == discord::ChannelChange::What::updated;
    const bool thread = change.facts.kind == discord::ChannelFacts::Kind::thread;
    FUZZ_CHECK(!updated || thread == !change.facts.parent_id.empty());
    if (updated && thread) FUZZ_CHECK(usable_id(change.facts.parent_id));
    FUZZ_CHECK(updated || (change.facts.parent_id.empty() && !change.facts.nsfw));
  }
  if (const auto channel = util::json::get_value(*frame.event, {"d"})) {
    if (const auto facts = discord::channel_facts_of(*channel.value())) {
      const bool thread = facts->kind == discord::ChannelFacts::Kind::thread;
      FUZZ_CHECK(thread == !facts->parent_id.empty());
      if (thread) FUZZ_CHECK(usable_id(facts->parent_id));
      FUZZ_CHECK(facts->kind == discord::ChannelFacts::Kind::channel || !facts->nsfw);
    }
  }
  return 0;
}
