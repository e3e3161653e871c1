#pragma once
// Discord's REST API over the HTTPS client: the bot's headers, one request at a time per route,
// the rate-limit waits, and a queue of message sends on a small fixed pool of worker threads. A
// route's wait for its limit holds no worker thread, so limited routes never stall the others.
#include <memory>
#include <string>
#include <string_view>

#include "discord/timings.hpp"
#include "net/https.hpp"

namespace marzipan::discord {

// The User-Agent Discord requires of bots: "DiscordBot (" address ", " version ")".
std::string user_agent();
// A snowflake: one or more decimal digits, nothing else.
bool is_snowflake(std::string_view id);
// The body of a plain-text message that may mention users but never everyone, here or roles.
std::string message_body(std::string_view content);

class Rest {
 public:
  Rest(std::string authorization, std::string api_base, Timings timings);
  ~Rest();  // drops what is still queued, ends waits, joins the workers
  Rest(const Rest&) = delete;
  Rest& operator=(const Rest&) = delete;

  // One request to `path` under the API base on the caller's thread, with the waits and retries
  // of the rate limits applied.
  net::Response call(std::string_view method, std::string_view path, std::string body = {});
  // Queues a message for the channel; sends to one channel go out one at a time, in order.
  // A channel ID that is no snowflake is dropped.
  void post_message(std::string_view channel_id, std::string_view content);
  // From now on queued sends are dropped and waits end at once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marzipan::discord
