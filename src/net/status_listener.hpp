#pragma once
// The operator's window into the running bot: plain HTTP on one address, served on the event loop.
// GET /healthz answers 200 "ok" while the gateway session is ready, else 503 with its state;
// GET /metrics answers the metrics in Prometheus's text format. One request per connection; a
// client that sends too much, too slowly, or comes when too many are connected is cut off.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/lookup.hpp"

namespace marzipan::net {

struct StatusLimits {
  // For the whole exchange of one connection: the request, then the answer.
  std::chrono::milliseconds deadline{5000};
  std::size_t connections = 64;           // served at once; more are closed as they arrive
  std::uint32_t header_limit = 8 * 1024;  // request line and headers together
};

class StatusListener {
 public:
  // Binds host:port (port 0: any free one) and starts accepting on the loop. The error names
  // the address and why it cannot be listened on.
  static Lookup<std::unique_ptr<StatusListener>> start(const std::string& host, std::uint16_t port,
                                                       StatusLimits limits = {});
  // Stops accepting and cuts every open connection; call from a thread other than the loop's.
  ~StatusListener();
  StatusListener(const StatusListener&) = delete;
  StatusListener& operator=(const StatusListener&) = delete;

  // "http://HOST:PORT" as bound, IPv6 in brackets.
  std::string address() const;
  std::uint16_t port() const;

  struct State;

 private:
  explicit StatusListener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace marzipan::net
