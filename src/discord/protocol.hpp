#pragma once
// Discord's fixed figures, each written once: the numbers of its gateway and REST API that the
// bot sends or reads, and the limits Discord sets. The values the bot picks for itself live in
// discord/defaults.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace marzipan::discord {

// The versions of Discord's API the bot speaks. v10 adds intents, READY's resume address, final
// close codes and rate-limit waits in seconds; v6 keeps the older forms.
enum class ApiVersion { v6 = 6, v10 = 10 };

// The version's number, as the API's paths and a saved session write it.
constexpr int number(ApiVersion version) { return static_cast<int>(version); }
// The version numbered `n`; none for one the bot does not speak.
constexpr std::optional<ApiVersion> api_version_numbered(std::int64_t n) {
  if (n == number(ApiVersion::v6)) return ApiVersion::v6;
  if (n == number(ApiVersion::v10)) return ApiVersion::v10;
  return std::nullopt;
}

}  // namespace marzipan::discord

namespace marzipan::discord::protocol {

using namespace std::chrono_literals;

// The REST API's base (JSON) and the gateway's query for each version.
constexpr std::string_view api_base(ApiVersion version) {
  return version == ApiVersion::v10 ? "https://discord.com/api/v10/"
                                    : "https://discord.com/api/v6/";
}
constexpr std::string_view gateway_query(ApiVersion version) {
  return version == ApiVersion::v10 ? "?v=10&encoding=json" : "?v=6&encoding=json";
}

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

// Identifies: one per bucket of max_concurrency shards each five seconds, a daily budget of this
// many unless gateway/bot says otherwise; identify's large_threshold at its most.
inline constexpr auto identify_interval = 5s;
inline constexpr std::int64_t identify_daily_budget = 1000;
inline constexpr std::int64_t large_threshold_most = 250;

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
// the text of an option, the choices of an autocomplete answer and the length of one.
inline constexpr std::size_t name_length_limit = 32;
inline constexpr std::size_t option_count_limit = 25;
inline constexpr std::size_t interaction_token_length_limit = 512;
inline constexpr std::size_t interaction_text_limit = 6000;
inline constexpr std::size_t autocomplete_choice_limit = 25;
inline constexpr std::size_t choice_length_limit = 100;  // of its name or value
// An interaction's first answer is awaited this long; its token then lets the bot edit it for the
// second.
inline constexpr auto interaction_callback_window = 3s;
inline constexpr auto interaction_token_life = 15min;

}  // namespace marzipan::discord::protocol
