#pragma once
// What the Discord client tests share: short waits, a fake Discord trusted through the test CA,
// an inbox that collects the messages the session hands to its handler, and a signal handler
// coroutines await.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "discord/gateway.hpp"
#include "discord/session.hpp"
#include "support/fake_discord.hpp"
#include "support/scoped_env.hpp"
#include "support/test_loop.hpp"
#include "util/loop.hpp"

namespace marzipan::discord {

using namespace std::chrono_literals;

// A message handler that starts `body`'s task for every message, command or not.
template <class Body>
Session::MessageHandler every_message(Body body) {
  return [body = std::move(body)](Session& session, std::string_view,
                                  Message message) -> std::optional<util::loop::Task<void>> {
    return body(session, std::move(message));
  };
}

inline Timings fast_timings() {
  Timings t;
  t.handshake_timeout = 5s;
  t.close_linger = 300ms;
  t.first_reconnect_wait = 50ms;
  t.longest_reconnect_wait = 400ms;
  t.invalid_session_pause_min = 10ms;
  t.invalid_session_pause_max = 30ms;
  t.rest_timeout = 5s;
  return t;
}

struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Message> messages;

  void add(const Message& m) {
    std::lock_guard lock(mutex);
    messages.push_back(m);
    arrived.notify_all();
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds deadline = 10s) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, deadline, [&] { return messages.size() >= count; });
  }
  std::vector<Message> snapshot() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

// A one-shot signal on the loop: handler coroutines await it, any thread gives it. Copies share
// it, so a handler still waiting never outlives what it waits on. A wait gives up after 10 s.
class Signal {
 public:
  Signal() : state_(std::make_shared<State>()) {}

  void give() const {
    boost::asio::post(testing::test_loop(), [state = state_] {
      state->given = true;
      state->timer.cancel();
    });
  }
  // True when given, false when the wait gave up.
  util::loop::Task<bool> wait() const {
    auto state = state_;
    if (!state->given)
      co_await state->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return state->given;
  }

 private:
  struct State {
    boost::asio::steady_timer timer{testing::test_loop(), std::chrono::steady_clock::now() + 10s};
    bool given = false;  // on the loop only
  };
  std::shared_ptr<State> state_;
};

// Waits until `condition` holds, checking now and then; false when `deadline` passed first.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = 10s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

constexpr const char* test_authorization = "Bot test-token-7f3a";

// The member names of a JSON object in their order, and the `d` of a gateway payload.
inline std::vector<std::string> keys_of(const boost::json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}
inline boost::json::object data_of(const std::string& payload) {
  return boost::json::parse(payload).as_object().at("d").as_object();
}

// A fake Discord reached by 127.0.0.1 addresses, and a session on it that fills `inbox`.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.aim_direct(env); }

  // The fake's REST base under API `version`, with the shard to run as.
  Endpoints endpoints(ApiVersion version = defaults::api_version,
                      std::optional<Shard> shard = std::nullopt) const {
    return Endpoints{"https://127.0.0.1:" + std::to_string(fake.port()) + "/api/v" +
                         std::to_string(number(version)) + "/",
                     version, shard};
  }
  std::unique_ptr<Session> make_session(Timings timings = fast_timings(),
                                        std::optional<Endpoints> where = std::nullopt) {
    auto created = Session::create(testing::test_executor(), test_authorization,
                                   where.value_or(endpoints()), timings);
    EXPECT_TRUE(created.ok()) << created.error();
    auto session = std::move(created).value();
    session->on_message_create(every_message([this](Session&, Message m) -> util::loop::Task<void> {
      inbox.add(m);
      co_return;
    }));
    return session;
  }
  // A gateway aimed straight at the fake's WebSocket, with the short waits.
  GatewayConfig direct_gateway_config() const {
    GatewayConfig config;
    config.authorization = test_authorization;
    config.timings = fast_timings();
    config.fetch_address = [url = "wss://127.0.0.1:" + std::to_string(fake.port())]()
        -> util::loop::Task<Result<std::string>> { co_return url; };
    return config;
  }
  std::unique_ptr<Session> open_session(Timings timings = fast_timings(),
                                        std::optional<Endpoints> where = std::nullopt) {
    auto session = make_session(timings, std::move(where));
    auto opened = testing::run(session->open());
    EXPECT_TRUE(opened.ok()) << opened.error();
    return session;
  }

  testing::ScopedEnv env;
  testing::FakeDiscord fake;
  Inbox inbox;
};

}  // namespace marzipan::discord
