#pragma once
// Discord's fixed figures, each written once: the numbers of its gateway and REST API that the
// bot sends or reads, and the limits Discord sets. The values the bot picks for itself live in
// discord/defaults.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace marzipan::discord::protocol {

using namespace std::chrono_literals;

// Gateway opcodes (a frame's "op").
inline constexpr std::int64_t op_dispatch = 0;
inline constexpr std::int64_t op_heartbeat = 1;
inline constexpr std::int64_t op_identify = 2;
inline constexpr std::int64_t op_resume = 6;
inline constexpr std::int64_t op_reconnect = 7;
inline constexpr std::int64_t op_invalid_session = 9;
inline constexpr std::int64_t op_hello = 10;
inline constexpr std::int64_t op_heartbeat_ack = 11;

// WebSocket close codes: the standard ones the bot sends, then the gateway's own.
inline constexpr int close_normal = 1000;
inline constexpr int close_going_away = 1001;
inline constexpr int close_service_restart = 1012;
inline constexpr int close_unknown_error = 4000;
inline constexpr int close_unknown_opcode = 4001;
inline constexpr int close_decode_error = 4002;
inline constexpr int close_not_authenticated = 4003;
inline constexpr int close_authentication_failed = 4004;
inline constexpr int close_already_authenticated = 4005;
inline constexpr int close_invalid_seq = 4007;
inline constexpr int close_rate_limited = 4008;
inline constexpr int close_session_timed_out = 4009;
inline constexpr int close_invalid_shard = 4010;
inline constexpr int close_sharding_required = 4011;
inline constexpr int close_invalid_api_version = 4012;
inline constexpr int close_invalid_intents = 4013;
inline constexpr int close_disallowed_intents = 4014;

// Gateway intents (API v10), as bits of identify's "intents".
inline constexpr std::int64_t intent_guilds = 1 << 0;
inline constexpr std::int64_t intent_guild_messages = 1 << 9;
inline constexpr std::int64_t intent_direct_messages = 1 << 12;
inline constexpr std::int64_t intent_message_content = 1 << 15;

// Channel types that are no server channel of their own.
inline constexpr std::int64_t channel_direct_message = 1;
inline constexpr std::int64_t channel_group_direct_message = 3;
inline constexpr std::int64_t channel_announcement_thread = 10;
inline constexpr std::int64_t channel_public_thread = 11;
inline constexpr std::int64_t channel_private_thread = 12;
// Discord sends a channel the bot cannot view with its fields nulled and this flag set.
inline constexpr std::int64_t channel_flag_obfuscated = std::int64_t{1} << 17;

// Interaction types the bot reads.
inline constexpr std::int64_t interaction_ping = 1;
inline constexpr std::int64_t interaction_command = 2;
inline constexpr std::int64_t interaction_autocomplete = 4;
// Interaction callback types the bot sends.
inline constexpr std::int64_t callback_pong = 1;
inline constexpr std::int64_t callback_message = 4;
inline constexpr std::int64_t callback_deferred_message = 5;
inline constexpr std::int64_t callback_autocomplete_choices = 8;
// Application command and option types, install kinds and contexts the bot registers.
inline constexpr std::int64_t command_chat_input = 1;  // a slash command
inline constexpr std::int64_t option_string = 3;
inline constexpr std::int64_t install_guild = 0;
inline constexpr std::int64_t install_user = 1;
inline constexpr std::int64_t context_guild = 0;
inline constexpr std::int64_t context_bot_dm = 1;
inline constexpr std::int64_t context_private_channel = 2;

// A snowflake fits in 64 bits: at most 20 decimal digits.
inline constexpr std::size_t snowflake_length_limit = 20;
// The most characters of a message's content, and of a nonce.
inline constexpr std::size_t message_length_limit = 2000;
inline constexpr std::size_t nonce_length_limit = 25;
// An interaction's bounds: a command or option name, the options of one interaction, its token,
// the text of an option, the choices of an autocomplete answer.
inline constexpr std::size_t name_length_limit = 32;
inline constexpr std::size_t option_count_limit = 25;
inline constexpr std::size_t interaction_token_length_limit = 512;
inline constexpr std::size_t interaction_text_limit = 6000;
inline constexpr std::size_t autocomplete_choice_limit = 25;
// An interaction's first answer is awaited this long; its token then lets the bot edit it for the
// second.
inline constexpr auto interaction_callback_window = 3s;
inline constexpr auto interaction_token_life = 15min;

}  // namespace marzipan::discord::protocol
