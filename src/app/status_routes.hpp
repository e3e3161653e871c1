#pragma once
// The operator's window into the running bot, on an HTTP listener: GET /healthz answers 200 "ok"
// while the gateway session is ready, else 503 with its state; GET /metrics answers the metrics
// in Prometheus's text format.
#include <boost/asio/any_io_executor.hpp>

#include "net/http_listener.hpp"

namespace marzipan {

// Which of the paths one listener serves.
struct StatusPaths {
  bool status = true;  // /healthz and /metrics
  bool health = true;  // /healthz alone, when `status` is off (an interactions-only listener)
  // false: no gateway session runs, so /healthz answers 200 "ok" as long as the listener does.
  bool gateway = true;
};

// The listener's plain route for them, reading the metrics of `executor`'s loop; any other path
// is answered 404 "not found".
net::PlainRoute status_route(const boost::asio::any_io_executor& executor, StatusPaths paths);

}  // namespace marzipan
