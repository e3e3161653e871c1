#pragma once
#include <chrono>
#include <string>

namespace marzipan::discord {

// The fields of a message-created event that the bot reads.
struct Message {
  std::string author_id;                             // snowflake, decimal digits
  std::string content;                               // UTF-8
  std::string channel_id;                            // where a reply goes
  std::chrono::steady_clock::time_point received{};  // when the event arrived
  std::string id{};                                  // snowflake; a reply's nonce
  bool in_guild = false;  // sent in a server's channel (guild_id present); else a DM
};

}  // namespace marzipan::discord
