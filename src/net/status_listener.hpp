#pragma once
// Plain HTTP on one address, served on the event loop: the operator's window into the running bot
// and, when asked, the endpoint where Discord posts interactions.
//
// GET /healthz answers 200 "ok" while the gateway session is ready, else 503 with its state;
// GET /metrics answers the metrics in Prometheus's text format. Each of these is one request per
// connection. POST to the interactions path takes Discord's signed requests, several per
// connection; a refused one closes its connection. A client that sends too much or too slowly is
// cut off; one that comes when too many are connected closes the one idle the longest, or is
// closed itself when none is idle.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "discord/defaults.hpp"
#include "discord/signature.hpp"
#include "net/defaults.hpp"
#include "util/loop.hpp"
#include "util/result.hpp"

namespace marzipan::net {

struct StatusLimits {
  // For each request on a connection, from the connection's start or the request's first byte to
  // the end of its answer.
  std::chrono::milliseconds deadline{defaults::listener_request_deadline};
  // Between two requests on a kept connection, the wait for the next one's first byte.
  std::chrono::milliseconds idle_timeout{defaults::listener_idle_timeout};
  std::size_t connections = defaults::status_connections_limit;  // more are closed as they arrive
  std::uint32_t header_limit = defaults::listener_head_limit;    // request line and headers
  std::size_t interaction_body_limit = discord::defaults::interaction_body_limit;
  // A signed timestamp further than this from the local clock is refused as replayed, and so is
  // an interaction ID accepted within it (at most `remembered_ids` of them are kept).
  std::chrono::seconds timestamp_tolerance{discord::defaults::interaction_timestamp_tolerance};
  std::size_t remembered_ids = discord::defaults::interaction_ids_remembered;
};

// What the bot answers to an interaction other than PING: an HTTP status and a JSON text.
struct InteractionAnswer {
  int status = 200;
  std::string body;
  // Told once the answer was written to Discord's connection (true) or could not be (false).
  std::function<void(bool written)> on_written{};
};
// Given the raw body of a request whose signature held and whose JSON has an integer "type".
using InteractionHandler = std::function<loop::Task<InteractionAnswer>(std::string body)>;

struct InteractionRoute {
  std::string path{discord::defaults::interactions_path};
  std::shared_ptr<const PublicKey> key{};  // the application's; never null
  InteractionHandler handler{};
};

// Which paths one listener serves.
struct Routes {
  bool status = true;  // /healthz and /metrics
  bool health = true;  // /healthz alone, when `status` is off (an interactions-only listener)
  // false: no gateway session runs, so /healthz answers 200 "ok" as long as the listener does.
  bool gateway = true;
  std::optional<InteractionRoute> interactions{};
};

class StatusListener {
 public:
  // Binds host:port (port 0: any free one) and starts accepting on the loop. The error names
  // the address and why it cannot be listened on.
  static Result<std::unique_ptr<StatusListener>> start(const std::string& host, std::uint16_t port,
                                                       StatusLimits limits = {},
                                                       Routes routes = {});
  // Stops accepting and cuts every open connection; call from a thread other than the loop's.
  ~StatusListener();
  StatusListener(const StatusListener&) = delete;
  StatusListener& operator=(const StatusListener&) = delete;

  // "http://HOST:PORT" as bound, IPv6 in brackets.
  std::string address() const;
  std::uint16_t port() const;
  // Whether an interaction request already read still waits for its answer to be written. Any
  // thread but the loop's.
  bool answering() const;

  struct State;

 private:
  explicit StatusListener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace marzipan::net
