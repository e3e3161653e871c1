#pragma once
// The application side of the fake Discord: its registered commands (GET and PUT of
// applications/{id}/commands, validated as Discord does), the interactions it hands out, their
// callbacks (one per interaction, within 3 s) and the edits of deferred answers (while the token
// lives). Thread-safe; FakeDiscord routes its requests here.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/tls_server.hpp"

namespace marzipan::testing {

struct ApplicationRecord {
  std::size_t application_gets = 0;  // GET applications/@me
  std::size_t command_gets = 0;
  std::vector<std::string> command_puts;  // bodies, accepted or not
  std::vector<HttpRequest> callbacks;     // every callback POST, in order
  std::vector<std::string> answers;       // bodies of the callbacks Discord accepted
  std::vector<HttpRequest> edits;         // every PATCH of an original answer
};

class FakeApplication {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::chrono::milliseconds callback_window{3000};  // Discord's 3 s for the first answer
    std::chrono::milliseconds token_life{15 * 60 * 1000};
  };

  std::string id() const { return "4242"; }
  void set_limits(Limits limits);
  // The commands GET answers (a JSON array), as if registered earlier.
  void set_registered(std::string commands_json);
  std::string registered() const;

  // A new interaction's d for INTERACTION_CREATE: type 2 (or 4) of `command` with `options_json`
  // (an array), from user 200 in a guild channel, or in a DM; in channel 300, or in the channel
  // whose object (a JSON text with its id) `channel_json` is.
  std::string interaction(const std::string& command, const std::string& options_json,
                          std::int64_t type = 2, bool in_guild = true,
                          const std::string& channel_id = "300",
                          const std::string& channel_json = {});

  // The answer to a request under the API, or nullopt when the path is none of the
  // application's.
  std::optional<HttpReply> answer(const HttpRequest& request, const std::string& path);

  ApplicationRecord record() const;
  // The record's sizes, without copying it (for waits polled under load).
  std::size_t answer_count() const;
  std::size_t edit_count() const;
  std::size_t put_count() const;

 private:
  struct Issued {
    std::string token;
    Clock::time_point at;
    bool answered = false;
  };
  mutable std::mutex mutex_;
  Limits limits_;
  std::string registered_ = "[]";
  std::map<std::string, Issued> issued_;  // by interaction ID
  std::int64_t next_ = 1;
  ApplicationRecord record_;
};

// Discord's validation of a bulk overwrite of chat-input commands: the reason for a refusal, or
// empty when the set is acceptable.
std::string refused_command_set(const std::string& body);

}  // namespace marzipan::testing
