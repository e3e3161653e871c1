// The operator's /healthz and /metrics on an HTTP listener, and the listener's limits.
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

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::http_get;
using testing::RawConnection;

std::unique_ptr<HttpListener> listen(ListenerLimits limits = {}) {
  auto started = HttpListener::start(testing::test_executor(), "127.0.0.1", 0, limits,
                                     {.plain = status_route(testing::test_executor(), {},
                                                          gateway_health(testing::test_executor()))});
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(started).value() : nullptr;
}

TEST(StatusListener, HealthFollowsTheGatewayStateAndOnlyTwoPathsExist) {
  const auto listener = listen();
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->address(), "http://127.0.0.1:" + std::to_string(listener->port()));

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
    discord::set_gateway_state(testing::test_executor(), state);
    const auto answer = http_get(listener->port(), "/healthz");
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(answer->status, status) << body;
    EXPECT_EQ(answer->body, body);
  }

  bot::count_command(testing::test_executor(), bot::CommandKind::roll);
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

// Each is cut off without an answer, and the next client is served as usual.
TEST(StatusListener, OversizedOrMalformedRequestsAreCutOff) {
  const auto listener = listen({.deadline = 10s, .connections = 8, .header_limit = 4096});
  ASSERT_TRUE(listener);
  discord::set_gateway_state(testing::test_executor(), discord::GatewayState::ready);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"long header",
       "GET /healthz HTTP/1.1\r\nX-Padding: " + std::string(64 * 1024, 'a') + "\r\n\r\n"},
      {"many headers", "GET /healthz HTTP/1.1\r\n" +
                           [] {
                             std::string headers;
                             for (int i = 0; i < 2000; ++i)
                               headers += "X-" + std::to_string(i) + ": 1\r\n";
                             return headers;
                           }() +
                           "\r\n"},
      {"long request line", "GET /" + std::string(16 * 1024, 'm') + " HTTP/1.1\r\n\r\n"},
      {"a body", "GET /healthz HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
      {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15)},
  };
  for (const auto& [name, request] : cases) {
    RawConnection client(listener->port());
    ASSERT_TRUE(client.connected()) << name;
    client.send(request);
    const auto received = client.wait_closed(5s);
    ASSERT_TRUE(received) << name << ": still open";
    EXPECT_THAT(*received, ::testing::Not(HasSubstr("200 OK"))) << name;
    const auto after = http_get(listener->port(), "/healthz");
    ASSERT_TRUE(after) << name;
    EXPECT_EQ(after->status, 200) << name;
  }
}

TEST(StatusListener, ASlowClientIsCutOffAtTheRequestLimitWhileOthersAreServed) {
  const auto listener = listen({.request_limit = 300ms});
  ASSERT_TRUE(listener);
  discord::set_gateway_state(testing::test_executor(), discord::GatewayState::ready);

  RawConnection silent(listener->port());
  ASSERT_TRUE(silent.send("GET /healthz HTTP/1.1\r\n"));
  const auto answered = http_get(listener->port(), "/healthz");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(silent.wait_closed(10s), std::string{});

  // Bytes that keep trickling in do not extend the limit.
  RawConnection trickling(listener->port());
  ASSERT_TRUE(trickling.send("GET /healthz HTTP/1.1\r\n"));
  bool cut_off = false;
  for (int i = 0; i < 500 && !cut_off; ++i) {
    cut_off = !trickling.send("X");
    if (!cut_off) cut_off = trickling.wait_closed(20ms).has_value();
  }
  EXPECT_TRUE(cut_off);
}

// At the cap a newcomer closes the connection longest without a whole request, whatever it sent;
// each round refills the cap with a connection that sent nothing.
TEST(StatusListener, AtTheCapANewcomerClosesTheOldestUnfinishedRequest) {
  const auto listener = listen({.request_limit = 20s, .deadline = 20s, .connections = 3});
  ASSERT_TRUE(listener);
  discord::set_gateway_state(testing::test_executor(), discord::GatewayState::ready);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const char* sent : {"GET /healthz HTTP/1.1\r\nHost: bot\r\n", "G", ""}) {
    held.push_back(std::make_unique<RawConnection>(listener->port()));
    ASSERT_TRUE(held.back()->send(sent));
  }
  for (std::size_t round = 0; round < 3; ++round) {
    const auto answer = http_get(listener->port(), "/healthz");
    ASSERT_TRUE(answer) << round;
    EXPECT_EQ(answer->status, 200) << round;
    EXPECT_EQ(held[round]->wait_closed(10s), std::string{}) << round << " stayed open";
    EXPECT_FALSE(held[round + 1]->wait_closed(20ms)) << round + 1 << " was cut";
    held.push_back(std::make_unique<RawConnection>(listener->port()));
  }
}

TEST(StatusListener, AnAddressInUseOrNoAddressFailsAndStoppingClosesThePort) {
  auto first = listen();
  ASSERT_TRUE(first);
  const auto port = first->port();
  const auto second = HttpListener::start(testing::test_executor(), "127.0.0.1", port);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error(), HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(second.error(), HasSubstr("in use"));

  const auto named = HttpListener::start(testing::test_executor(), "localhost", 0);
  ASSERT_FALSE(named);
  EXPECT_THAT(named.error(), HasSubstr("localhost"));

  RawConnection open_at_stop(port);
  ASSERT_TRUE(open_at_stop.send("GET /healthz HTTP/1.1\r\n"));
  first.reset();
  EXPECT_TRUE(open_at_stop.wait_closed(10s));
  EXPECT_FALSE(RawConnection(port).connected());
}

// Last in this file: the stopping state lasts for the rest of the process.
TEST(StatusListener, FromAStopOnEveryHealthCheckIsUnavailableForGood) {
  const auto with_gateway = listen();
  auto started = HttpListener::start(testing::test_executor(), "127.0.0.1", 0, {},
                                     {.plain = status_route(testing::test_executor(),
                                                            {.gateway = false},
                                                            gateway_health(testing::test_executor()))});
  ASSERT_TRUE(with_gateway && started);
  const auto without_gateway = std::move(started).value();
  discord::set_gateway_state(testing::test_executor(), discord::GatewayState::ready);
  for (const auto* listener : {with_gateway.get(), without_gateway.get()})
    EXPECT_EQ(http_get(listener->port(), "/healthz")->status, 200);
  discord::set_gateway_state(testing::test_executor(), discord::GatewayState::stopping);
  // A late change of the gateway:
  discord::set_gateway_state(testing::test_executor(), discord::GatewayState::ready);
  for (const auto* listener : {with_gateway.get(), without_gateway.get()}) {
    const auto answer = http_get(listener->port(), "/healthz");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, "stopping");
  }
}

}  // namespace
}  // namespace marzipan::net
