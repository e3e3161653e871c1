#pragma once
#include <string>

namespace marzipan::discord {

// The fields of a message-created event that the bot reads.
struct Message {
  std::string author_id;   // snowflake, decimal digits
  std::string content;     // UTF-8
  std::string channel_id;  // where a reply goes
};

}  // namespace marzipan::discord
