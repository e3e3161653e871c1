#pragma once
// A listener with the interactions route, and a handler that records what reached it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "discord/interaction_endpoint.hpp"
#include "net/http_listener.hpp"
#include "support/http_client.hpp"
#include "support/prometheus_text.hpp"
#include "support/signing_key.hpp"
#include "support/test_loop.hpp"
#include "util/metrics.hpp"

namespace marzipan::discord {

inline constexpr const char* command_body = R"({"type":2,"id":"1","data":{"name":"roll"}})";
inline constexpr const char* command_answer = R"({"type":4,"data":{"content":"6"}})";

inline double interactions_counted(const std::string& outcome) {
  return testing::sample_value(util::metrics::exposition_text(testing::test_executor()),
                               "marzipan_interactions_total{outcome=\"" + outcome + "\"}")
      .value_or(0);
}

// A correctly signed interaction request, signed `offset` seconds from now.
inline std::string signed_body(const testing::SigningKey& key, const std::string& body,
                               long long offset = 0) {
  return testing::signed_request(key, "/interactions", testing::unix_time(offset), body);
}

class Interactions : public ::testing::Test {
 protected:
  // `plain`: what the listener answers beside the interactions (none: 404 to all);
  // `remembered_ids`: how many accepted interaction IDs the route keeps.
  void start(net::PlainRoute plain = {}, std::string path = "/interactions",
             std::size_t remembered_ids = defaults::interaction_ids_remembered) {
    auto key = PublicKey::from_hex(signer.public_hex());
    ASSERT_TRUE(key) << key.error();
    InteractionRoute route{std::move(path),
                           std::make_shared<const PublicKey>(std::move(key).value()),
                           [this](std::string body) { return handle(std::move(body)); }};
    route.remembered_ids = remembered_ids;
    auto started = net::HttpListener::start(
        testing::test_executor(), "127.0.0.1", 0, {},
        {.plain = std::move(plain),
         .body = interaction_route(testing::test_executor(), std::move(route))});
    ASSERT_TRUE(started) << started.error();
    listener = std::move(started).value();
  }

  util::loop::Task<InteractionAnswer> handle(std::string body) {
    {
      std::lock_guard lock(mutex);
      handled.push_back(body);
    }
    if (body.find("\"throw\"") != std::string::npos) throw std::runtime_error("handler fault");
    co_return InteractionAnswer{200, command_answer};
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex);
    return handled;
  }

  std::optional<testing::HttpAnswer> exchange(const std::string& request) {
    testing::RawConnection client(listener->port());
    if (!client.send(request)) return std::nullopt;
    return client.read_answer(std::chrono::seconds(10));
  }

  testing::SigningKey signer;
  std::unique_ptr<net::HttpListener> listener;
  std::mutex mutex;
  std::vector<std::string> handled;
};

}  // namespace marzipan::discord
