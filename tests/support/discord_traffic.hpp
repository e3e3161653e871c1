#pragma once
// Gateway traffic shaped like Discord's, for feeding a bot what a real shard receives besides the
// commands it answers: a GUILD_CREATE per server after READY (an ordinary one from the fixture, a
// large one of about 1.5 MB), the everyday events its intents bring, event types it has never
// heard of, and frames whose members come in an unusual order. Everything is deterministic: the
// same arguments give the same bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marzipan::testing {

// One dispatch: its type (t) and its data (d) as JSON text.
struct Dispatch {
  std::string type;
  std::string data;
};

// Where a dispatch frame's members go. Discord writes t, s, op, d; the others are as valid.
enum class MemberOrder { usual, type_last, sequence_first, data_first };

// The whole op-0 frame of `dispatch` with sequence `sequence`.
std::string dispatch_frame(std::int64_t sequence, const Dispatch& dispatch,
                           MemberOrder order = MemberOrder::usual);

// The d of a GUILD_CREATE of an ordinary server (the fixture's, about 26 KB), its IDs and name
// varied by `n` so that servers differ.
std::string ordinary_guild(std::int64_t n);
// The d of a GUILD_CREATE of a large server: 500 channels with permission overwrites, 250 roles,
// 2,000 emojis, threads, members, presences and voice states; about 1.5 MB.
std::string large_guild(std::int64_t n);

// GUILD_CREATE dispatches of `ordinary` ordinary servers followed by `large` large ones.
std::vector<Dispatch> guild_flood(std::int64_t ordinary, std::int64_t large);

// One of every event the intents guilds | guild messages | direct messages | message content
// bring under API v10, none of them a command (chat from other users among them); with
// `every_event` (API v6, which has no intents) the events of the other intents as well.
std::vector<Dispatch> everyday_events(bool every_event);

// The channel the chat of everyday_events() is in.
inline constexpr std::string_view everyday_channel_id = "800000000000010001";

// Dispatches of types the bot has never heard of, whose d is an object, null, an array, a number,
// a string, and arrays and objects nested 64 deep.
std::vector<Dispatch> future_events();

// The d of a MESSAGE_CREATE of `author_id` in `channel_id`, as the fake sends chat; with
// `guild_id` (a server's channel) or without (a DM).
std::string message_data(std::string_view message_id, std::string_view author_id,
                         std::string_view content, std::string_view channel_id,
                         std::string_view guild_id = {});

}  // namespace marzipan::testing
