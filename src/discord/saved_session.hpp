#pragma once
// A gateway session kept across a restart: what a graceful stop writes to the state directory
// and the next start reads back to resume instead of identifying anew.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discord/defaults.hpp"
#include "discord/protocol.hpp"
#include "discord/sharding.hpp"
#include "util/result.hpp"

namespace marzipan::discord {

struct SavedSession {
  std::string session_id;
  std::optional<std::int64_t> sequence;  // the last one the bot took; none before the first
  std::string resume_url;                // READY's resume_gateway_url; empty: the gateway's own
  std::optional<Shard> shard;
  ApiVersion api_version = defaults::api_version;
  std::chrono::system_clock::time_point saved_at{};
  // From READY, which a resume does not repeat.
  std::string user_id;
  std::string application_id;
};

// The bot's user ID as its token carries it (the token's first part is that ID in base64);
// empty for a token that carries none.
std::string bot_id_of_token(std::string_view token);

// The file of the bot's and the shard's session in the state directory, so that bots and shards
// may share one: "gateway-session[-BOT][-shard-ID].json", BOT the bot's ID when known.
std::string saved_session_file(std::string_view bot_id, const std::optional<Shard>& shard);

std::string saved_session_text(const SavedSession& saved);
// Every field checked as hostile: the reason when the text is no saved session.
Result<SavedSession> parse_saved_session(std::string_view text);

// A saved session this process took: the session, and the file it was claimed as (a name of the
// process's own), removed once the session is resumed or refused, or saved again by a stop.
struct ClaimedSession {
  SavedSession saved;
  std::string path;
};

// Takes the bot's and the shard's saved session by renaming its file to a name of this
// process's own, so that of two processes started on one file only one takes it; without the
// file, the claim of a process killed before it saved the session again is taken over. Only a
// session younger than `within` of the same bot, shard and API version is handed back; a missing,
// old or foreign one is none (its claimed file removed), a file that is there but unusable a
// failure of one line.
Result<std::optional<ClaimedSession>> claim_saved_session(
    const std::string& directory, std::string_view bot_id, const std::optional<Shard>& shard,
    ApiVersion api_version, std::chrono::seconds within, std::chrono::system_clock::time_point now);
// Removes a claimed file; one already gone is no fault.
void release_claim(const std::string& path);
// Writes the session's file atomically, mode 0600.
Outcome store_saved_session(const std::string& directory, std::string_view bot_id,
                            const SavedSession& saved);

}  // namespace marzipan::discord
