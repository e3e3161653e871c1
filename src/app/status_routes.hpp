#pragma once
// The operator's window into the running bot, on an HTTP listener: GET /healthz answers 200 "ok"
// while the gateway session is ready, else 503 with its state; GET /metrics answers the metrics
// in Prometheus's text format.
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <string_view>

#include "net/http_listener.hpp"

namespace marzipan::app {

// Which of the paths one listener serves.
struct StatusPaths {
  bool status = true;  // /healthz and /metrics
  bool health = true;  // /healthz alone, when `status` is off (an interactions-only listener)
  // false: no gateway session runs, so /healthz answers 200 "ok" as long as the listener does.
  bool gateway = true;
};

// What the health check reports of the session: ready, or the name of its state; a stopping
// process is unhealthy even where no session runs.
struct Health {
  bool ready = true;
  bool stopping = false;
  std::string_view state = "ready";
};
using HealthOf = std::function<Health()>;
// The health of the Discord client's session on `executor`'s loop.
HealthOf gateway_health(const boost::asio::any_io_executor& executor);

// The listener's plain route for them, reading the metrics of `executor`'s loop and the health
// `health` gives; any other path is answered 404 "not found".
net::PlainRoute status_route(const boost::asio::any_io_executor& executor, StatusPaths paths,
                             HealthOf health);

}  // namespace marzipan::app
