#include "app/status_routes.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <string>
#include <string_view>

#include "discord/metrics.hpp"
#include "util/metrics.hpp"

namespace marzipan::app {

namespace http = boost::beast::http;
using net::HttpRequest;
using net::HttpResponse;
using net::text_response;

namespace {

HttpResponse status_answer(const util::metrics::Executor& on, const StatusPaths& paths,
                           const HealthOf& health_of, const HttpRequest& request) {
  const std::string_view path = net::path_of(request);
  const bool served =
      paths.status ? path == "/healthz" || path == "/metrics" : paths.health && path == "/healthz";
  if (!served) return text_response(http::status::not_found, "not found");
  if (request.method() != http::verb::get) {
    HttpResponse refused = text_response(http::status::method_not_allowed, "method not allowed");
    refused.set(http::field::allow, "GET");
    return refused;
  }
  if (path == "/metrics") {
    HttpResponse metrics = text_response(http::status::ok, util::metrics::exposition_text(on));
    metrics.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    return metrics;
  }
  const Health health = health_of();
  // Without a gateway session only a stop makes the process unhealthy.
  if (health.ready || (!paths.gateway && !health.stopping))
    return text_response(http::status::ok, "ok");
  return text_response(http::status::service_unavailable, std::string(health.state));
}

}  // namespace

HealthOf gateway_health(const boost::asio::any_io_executor& executor) {
  return [executor] {
    const discord::GatewayState state = discord::gateway_state(executor);
    return Health{state == discord::GatewayState::ready, state == discord::GatewayState::stopping,
                  discord::state_name(state)};
  };
}

net::PlainRoute status_route(const boost::asio::any_io_executor& executor, StatusPaths paths,
                             HealthOf health) {
  return [executor, paths, health = std::move(health)](const HttpRequest& request) {
    return status_answer(executor, paths, health, request);
  };
}

}  // namespace marzipan::app
