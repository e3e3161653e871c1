// The operator's /healthz and /metrics on an HTTP listener.
#include "app/status_routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bot/metrics.hpp"
#include "discord/metrics.hpp"
#include "net/http_listener.hpp"
#include "support/http_client.hpp"
#include "support/test_loop.hpp"
#include "util/metrics.hpp"

namespace marzipan::net {
namespace {

using ::testing::HasSubstr;
using testing::http_get;

// Each test on a loop of its own, whose gateway state and counts start afresh.
class StatusListener : public ::testing::Test {
 protected:
  std::unique_ptr<HttpListener> listen(app::StatusPaths paths = {}) {
    auto started = HttpListener::start(
        loop.executor(), "127.0.0.1", 0, {},
        {.plain = app::status_route(loop.executor(), paths, app::gateway_health(loop.executor()))});
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(started).value() : nullptr;
  }
  void set_state(discord::GatewayState state) {
    discord::set_gateway_state(loop.executor(), state);
  }

  testing::OwnLoop loop;
};

TEST_F(StatusListener, HealthFollowsTheGatewayStateAndOnlyTwoPathsExist) {
  const auto listener = listen();
  ASSERT_TRUE(listener);

  struct Case {
    discord::GatewayState state;
    int status;
    std::string body;
  };
  for (const auto& [state, status, body] : std::vector<Case>{
           {discord::GatewayState::connecting, 503, "connecting"},
           {discord::GatewayState::ready, 200, "ok"},
           {discord::GatewayState::resuming, 503, "resuming"},
           {discord::GatewayState::backing_off, 503, "backing off"},
       }) {
    set_state(state);
    const auto answer = http_get(listener->port(), "/healthz");
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(answer->status, status) << body;
    EXPECT_EQ(answer->body, body);
  }

  bot::count_command(loop.executor(), bot::CommandKind::roll);
  const auto scraped = http_get(listener->port(), "/metrics");
  ASSERT_TRUE(scraped);
  EXPECT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(scraped->body, HasSubstr("\nmarzipan_commands_total{kind=\"roll\"} "));

  struct Refused {
    const char* method;
    const char* target;
    int status;
  };
  for (const auto& [method, target, status] : std::vector<Refused>{
           {"GET", "/", 404},
           {"GET", "/metrics/x", 404},
           {"GET", "/healthz/", 404},
           {"GET", "/../metrics", 404},
           {"POST", "/metrics", 405},
           {"DELETE", "/healthz", 405},
           {"BREW", "/nope", 404},
       }) {
    const auto answer = http_get(listener->port(), target, method);
    ASSERT_TRUE(answer) << method << " " << target;
    EXPECT_EQ(answer->status, status) << method << " " << target;
  }
  EXPECT_EQ(http_get(listener->port(), "/healthz?verbose=1")->status, 503);
}

// The stopping state lasts for the rest of the loop.
TEST_F(StatusListener, FromAStopOnEveryHealthCheckIsUnavailableForGood) {
  const auto with_gateway = listen();
  const auto without_gateway = listen({.gateway = false});
  ASSERT_TRUE(with_gateway && without_gateway);
  set_state(discord::GatewayState::ready);
  for (const auto* listener : {with_gateway.get(), without_gateway.get()})
    EXPECT_EQ(http_get(listener->port(), "/healthz")->status, 200);
  set_state(discord::GatewayState::stopping);
  // A late change of the gateway:
  set_state(discord::GatewayState::ready);
  for (const auto* listener : {with_gateway.get(), without_gateway.get()}) {
    const auto answer = http_get(listener->port(), "/healthz");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, "stopping");
  }
}

}  // namespace
}  // namespace marzipan::net
