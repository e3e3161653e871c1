// The interactions and the operator's status paths on one listener, as the program composes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/status_routes.hpp"
#include "discord/interactions_fixture.hpp"
#include "discord/metrics.hpp"
#include "util/metrics.hpp"

namespace marzipan::discord {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RawConnection;
using testing::signed_request;
using testing::unix_time;

const std::string ping = R"({"type":1})";

TEST_F(Interactions, HealthMetricsAndInteractionsShareOneAddress) {
  start(app::status_route(testing::test_executor(), {.status = true, .gateway = false},
                          app::gateway_health(testing::test_executor())),
        "/discord/in");
  // No gateway session runs beside this listener, so health does not wait for one.
  discord::set_gateway_state(testing::test_executor(), discord::GatewayState::connecting);
  const auto health = testing::http_get(listener->port(), "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");
  const auto pong = exchange(signed_request(signer, "/discord/in", unix_time(), ping));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->status, 200);
  // The default path is not served: like any other with a body, cut off unanswered.
  RawConnection elsewhere(listener->port());
  ASSERT_TRUE(elsewhere.send(signed_body(signer, ping)));
  EXPECT_EQ(elsewhere.wait_closed(10s), std::string{});
  const auto scraped = testing::http_get(listener->port(), "/metrics");
  ASSERT_TRUE(scraped);
  EXPECT_THAT(scraped->body, HasSubstr("marzipan_interactions_total{outcome=\"ok\"} "));
  EXPECT_THAT(scraped->body, HasSubstr("marzipan_interaction_latency_seconds_count "));
}

// Its own probes reach it, the metrics stay on the metrics address.
TEST_F(Interactions, AListenerOfInteractionsAloneServesItsHealthButNoMetrics) {
  start(app::status_route(testing::test_executor(), {.status = false, .gateway = false},
                          app::gateway_health(testing::test_executor())));
  const auto health = testing::http_get(listener->port(), "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const auto metrics = testing::http_get(listener->port(), "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 404);
}

}  // namespace
}  // namespace marzipan::discord
