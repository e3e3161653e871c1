#pragma once
// The gateway connection: a WebSocket over TLS (through the environment's HTTPS proxy when one
// applies) on the event loop, with identify/resume, heartbeats and reconnects.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discord/event.hpp"
#include "discord/protocol.hpp"
#include "discord/sharding.hpp"
#include "discord/timings.hpp"
#include "util/json_path.hpp"
#include "util/result.hpp"

namespace marzipan::discord {

// The gateway's intents under API v10: guilds, guild messages, direct messages, message content.
inline constexpr std::int64_t bot_intents =
    protocol::intent_guilds | protocol::intent_guild_messages | protocol::intent_direct_messages |
    protocol::intent_message_content;
// Without the privileged message-content intent: a bot of application and mention commands, to
// which Discord still sends the text of messages that mention it and of its DMs.
inline constexpr std::int64_t command_bot_intents =
    protocol::intent_guilds | protocol::intent_guild_messages | protocol::intent_direct_messages;

// Why a session ended for good.
struct SessionEnd {
  int close_code = 0;  // Discord's final close code; 0 for a fault of the reconnect loop
  std::string reason;  // one line
};

// A session to resume rather than identify anew: one saved by an earlier process, or the one a
// suspended gateway held.
struct GatewaySession {
  std::string session_id;
  std::optional<std::int64_t> sequence;  // the last one taken
  std::string resume_url;                // empty: through the gateway's own address
};

struct GatewayConfig {
  std::string authorization;  // the token of identify and resume
  Timings timings;
  // The gateway query, identify's fields, READY's resume address, final close codes.
  ApiVersion api_version = defaults::api_version;
  std::optional<Shard> shard;  // announced in identify when set
  // payload: identify asks for zlib frames; a stream compression is asked for in the query.
  Compression compression = Compression::payload;
  std::int64_t intents = bot_intents;  // of identify under API v10
  // The gateway's address (`url` of the REST call "gateway"); asked once, again after a failed
  // handshake. Awaited on the loop.
  std::function<boost::asio::awaitable<Result<std::string>>()> fetch_address;
  // Awaited before every identify (never before a resume), after the address is known: Discord's
  // identify pacing. Its wait does not count against the start-up deadline. Empty: no wait.
  std::function<boost::asio::awaitable<void>()> before_identify;
  // Every dispatch the bot reads (READY, RESUMED, MESSAGE_CREATE, INTERACTION_CREATE) in arrival
  // order, on the loop, after the gateway took the sequence and the session from it; every other
  // dispatch only counts. The event is valid for the call only.
  std::function<void(EventType type, const util::json::Document& event)> on_dispatch;
  // READY, read once, just before its dispatch; on the loop. Empty: none.
  std::function<void(const Ready& ready)> on_ready;
  // The session ended for good, once, on the loop: Discord closed it with a code it documents as
  // final (API v10 only), or the reconnect loop failed unexpectedly (close_code 0). The gateway
  // stays closed; its owner decides what follows. Empty: the reason is logged.
  std::function<void(const SessionEnd& end)> on_end;
  // The first connection resumes this session. A failed attempt is retried with the reconnects'
  // back-off (through the resume address first, then the gateway's own) until `resume_until`;
  // only an invalid session (op 9), a close code that ends it, or that time identifies instead.
  std::optional<GatewaySession> resume;
  std::chrono::steady_clock::time_point resume_until{};
};

// What Discord documents a gateway close code to mean; empty for one it does not name.
std::string_view close_code_meaning(int code);
// Whether Discord forbids reconnecting after `code`; under API v6 no code is.
bool is_final_close_code(int code, ApiVersion api_version);
// Whether a reconnect after `code` must identify anew (API v10; under v6 it always resumes).
bool close_code_ends_session(int code, ApiVersion api_version);

// "?v=N&encoding=json" for the API version, with "&compress=..." for a stream compression.
std::string gateway_query(ApiVersion api_version, Compression compression = Compression::payload);

// Where a gateway address leads: host and port to connect to, the Host header, the request target
// with the query suffix.
struct GatewayAddress {
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};
// Fails for anything but a wss address of visible ASCII characters.
Result<GatewayAddress> parse_gateway_address(std::string_view url,
                                             ApiVersion api_version = defaults::api_version,
                                             Compression compression = Compression::payload);

// The payloads the client sends, as text frames.
std::string identify_payload(std::string_view token, ApiVersion api_version = defaults::api_version,
                             std::optional<Shard> shard = std::nullopt,
                             Compression compression = Compression::payload,
                             std::int64_t intents = bot_intents);
std::string resume_payload(std::string_view token, std::string_view session_id,
                           std::optional<std::int64_t> sequence);
std::string heartbeat_payload(std::optional<std::int64_t> sequence);

class Gateway {
 public:
  // Its connections and callbacks run on `executor`'s loop.
  Gateway(const boost::asio::any_io_executor& executor, GatewayConfig config);
  // Ends the connection without a close frame; destroyed on the loop's thread, no callback runs
  // after it returned.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Connects, identifies and ends once the first event after identify is applied; from then on
  // the connection is kept alive and restored on its own. Awaited on the loop.
  boost::asio::awaitable<Outcome> open();
  // A close frame with `code`, up to close_linger for the gateway's answer, then the socket.
  boost::asio::awaitable<void> close(int code);
  // Closes like close(`code`), no dispatch handed on from its start, and ends with the session it
  // held (none without one) so that another process may resume it.
  boost::asio::awaitable<std::optional<GatewaySession>> suspend(int code);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with its coroutines, which may outlive the Gateway
};

}  // namespace marzipan::discord
