#pragma once
// The gateway connection: a WebSocket over TLS (through the environment's HTTPS proxy when one
// applies) on the event loop, with identify/resume, heartbeats and reconnects.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discord/timings.hpp"
#include "util/json_path.hpp"
#include "util/lookup.hpp"

namespace marzipan::discord {

struct GatewayConfig {
  std::string authorization;  // the token of identify and resume
  Timings timings;
  // The gateway's address (`url` of the REST call "gateway"); asked once, again after a failed
  // handshake. Awaited on the loop.
  std::function<boost::asio::awaitable<Lookup<std::string>>()> fetch_address;
  // Every dispatch (op 0) in arrival order, on the loop, after the gateway took the sequence and
  // the session from it. The event is valid for the call only.
  std::function<void(std::string_view type, const json::Document& event)> on_dispatch;
};

// Where a gateway address leads: host and port to connect to, the Host header, the request target
// with the query suffix.
struct GatewayAddress {
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};
Lookup<GatewayAddress> parse_gateway_address(std::string_view url);

// The payloads the client sends, as text frames.
std::string identify_payload(std::string_view token);
std::string resume_payload(std::string_view token, std::string_view session_id,
                           std::optional<std::int64_t> sequence);
std::string heartbeat_payload(std::optional<std::int64_t> sequence);

class Gateway {
 public:
  explicit Gateway(GatewayConfig config);
  // Ends the connection without a close frame; no callback runs after it returned.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Connects, identifies and returns once the first event after identify is applied; from then on
  // the connection is kept alive and restored on its own. Blocks: never on the loop's thread.
  Outcome open();
  // A close frame with `code`, up to close_linger for the gateway's answer, then the socket.
  // Blocks: never on the loop's thread.
  void close(int code);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with its coroutines, which may outlive the Gateway
};

}  // namespace marzipan::discord
