#pragma once
// A gateway session kept across a restart: what a graceful stop writes to the state directory
// and the next start reads back to resume instead of identifying anew.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discord/sharding.hpp"
#include "util/result.hpp"

namespace marzipan::discord {

struct SavedSession {
  std::string session_id;
  std::optional<std::int64_t> sequence;  // the last one the bot took; none before the first
  std::string resume_url;                // READY's resume_gateway_url; empty: the gateway's own
  std::optional<Shard> shard;
  int api_version = 6;
  std::chrono::system_clock::time_point saved_at{};
  // From READY, which a resume does not repeat.
  std::string user_id;
  std::string application_id;
};

// The file of the shard's session in the state directory, so shards may share one.
std::string saved_session_file(const std::optional<Shard>& shard);

std::string saved_session_text(const SavedSession& saved);
// Every field checked as hostile: the reason when the text is no saved session.
Result<SavedSession> parse_saved_session(std::string_view text);

// Reads the shard's saved session and removes its file, so it is used at most once. Only a
// session younger than `within` of the same shard and API version is handed back; a missing,
// old or foreign one is none, a file that is there but unusable a failure of one line.
Result<std::optional<SavedSession>> take_saved_session(const std::string& directory, const std::optional<Shard>& shard,
                               int api_version, std::chrono::seconds within,
                               std::chrono::system_clock::time_point now);
// Writes the session's file atomically, mode 0600.
Outcome store_saved_session(const std::string& directory, const SavedSession& saved);

}  // namespace marzipan::discord
