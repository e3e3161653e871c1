#pragma once
// Discord's REST API over the HTTPS client, on the event loop: the bot's headers, one request at a
// time per route, the rate-limit waits (discord/rate_limits.hpp), a bound on the requests in
// flight (interaction answers and channel lookups each have places of their own, so no queue of
// replies holds them), and a queue of message sends per route. Every route's queue is one
// coroutine; a route's wait for its limit is a timer, so it never holds up another. A wait past the
// give-up bound is not waited: the request is given up at once.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discord/defaults.hpp"
#include "discord/protocol.hpp"
#include "discord/rate_limits.hpp"
#include "discord/routes.hpp"
#include "discord/timings.hpp"
#include "net/https.hpp"
#include "util/in_flight.hpp"
#include "util/result.hpp"

namespace marzipan::discord {

// The User-Agent Discord requires of bots: "DiscordBot (" address ", " version ")".
std::string user_agent();
// A snowflake: one or more decimal digits, nothing else.
bool is_snowflake(std::string_view id);
// The snowflake ID at `key` of `object`, of at most protocol::snowflake_length_limit digits (it
// fits in 64 bits), or why there is none.
Result<std::string> snowflake_at(const boost::json::object& object, std::string_view key);
// The body of a plain-text message (its content cut to Discord's limit) that may mention users but
// never everyone, here or roles. A `nonce` of 1 to 25 characters goes with enforce_nonce, so that
// Discord answers a repeat of the create with the message it already made; any other nonce is left
// out.
std::string message_body(std::string_view content, std::string_view nonce = {});

class Rest {
 public:
  // `api_version` sets the unit of the waits Discord names: milliseconds under v6, seconds under
  // v10. Its sends and waits run on `executor`'s loop.
  Rest(const boost::asio::any_io_executor& executor, std::string authorization,
       std::string api_base, Timings timings, ApiVersion api_version = defaults::api_version);
  ~Rest();  // stops; coroutines still suspended keep the state they share
  Rest(const Rest&) = delete;
  Rest& operator=(const Rest&) = delete;

  // One request on `route` (discord/routes.hpp) under the API base, with the waits and retries of
  // the rate limits applied; a no_response failure when a limit would hold it past the give-up
  // bound. Awaited on the loop.
  boost::asio::awaitable<net::Response> call(Route route, std::string body = {});
  // Queues a message for the channel; sends to one channel go out one at a time, in order.
  // A channel ID that is no snowflake is dropped. `nonce`: the ID of the message it answers, so a
  // create Discord already carried out is never posted twice (empty: none). `received`: when the
  // message it answers arrived, for the reply latency. Any thread.
  void post_message(
      std::string_view channel_id, std::string_view content, std::string_view nonce,
      std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now());
  // From now on queued sends are dropped and waits end at once. Any thread.
  void stop();
  // Counts each route with sends queued in `counter`, from now on. On the loop, before any send.
  void count_sends_in(std::shared_ptr<util::InFlight> counter);
  // Routes known right now: those with sends queued or a limit still running. On the loop.
  std::size_t route_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace marzipan::discord
