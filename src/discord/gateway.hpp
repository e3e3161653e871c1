#pragma once
// The gateway connection: a WebSocket over TLS (through the environment's HTTPS proxy when one
// applies) on one thread of its own, with identify/resume, heartbeats and reconnects.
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
  // handshake. Called on the gateway's thread.
  std::function<Lookup<std::string>()> fetch_address;
  // Every dispatch (op 0) in arrival order, on the gateway's thread, after the gateway took the
  // sequence and the session from it.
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
  ~Gateway();  // ends the thread without a close frame
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Connects, identifies and returns once the first event after identify is applied; from then on
  // the connection is kept alive and restored on its own.
  Outcome open();
  // A close frame with `code`, up to close_linger for the gateway's answer, then the socket.
  void close(int code);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marzipan::discord
