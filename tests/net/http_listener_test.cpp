// The HTTP listener from real clients over loopback: its limits on slow, partial and oversized
// requests, the cap and whom a newcomer closes, kept connections, and the listeners' share of the
// process's descriptors.
#include "net/http_listener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/http_client.hpp"
#include "support/test_loop.hpp"
#include "util/latch.hpp"

namespace marzipan::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::http_get;
using testing::RawConnection;

namespace http = boost::beast::http;

// A request to the body route; `headers` end in CRLF each.
std::string post(std::string_view body, std::string_view headers = "") {
  return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A listener on a loop of its own: every plain request is answered "ok", and the body route at
// /echo answers each body with itself, keeping the connection unless the request asks to close.
// A body that says "hold" is answered once the test lets it go.
class Listening : public ::testing::Test {
 protected:
  void start(ListenerLimits limits = {}) {
    BodyRoute echo{.path = "/echo", .body_limit = 1024};
    echo.answer = [this](HttpRequest request) { return answer(std::move(request)); };
    auto started = HttpListener::start(
        loop.executor(), "127.0.0.1", 0, limits,
        {.plain = [](const HttpRequest&) { return text_response(http::status::ok, "ok"); },
         .body = std::move(echo)});
    ASSERT_TRUE(started) << started.error();
    listener = std::move(started).value();
  }

  util::loop::Task<BodyAnswer> answer(HttpRequest request) {
    {
      std::lock_guard lock(mutex);
      handled.push_back(request.body());
    }
    if (request.body() == "hold") co_await hold.wait();
    HttpResponse response = text_response(http::status::ok, request.body());
    response.keep_alive(request.keep_alive());
    co_return BodyAnswer{std::move(response), true};
  }
  void release_held() {
    loop.run([](util::Latch* latch) -> util::loop::Task<void> {
      latch->release();
      co_return;
    }(&hold));
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex);
    return handled;
  }
  // Waits until the held request reached the route.
  void wait_until_held() {
    for (int i = 0; i < 500 && bodies().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(bodies(), std::vector<std::string>{"hold"}) << "the held request never reached it";
  }

  std::optional<testing::HttpAnswer> exchange(const std::string& request) {
    RawConnection client(listener->port());
    if (!client.send(request)) return std::nullopt;
    return client.read_answer(10s);
  }

  testing::OwnLoop loop;
  util::Latch hold{loop.executor()};
  std::unique_ptr<HttpListener> listener;
  std::mutex mutex;
  std::vector<std::string> handled;
};

// Each is cut off without an answer, and the next client is served as usual.
TEST_F(Listening, OversizedOrMalformedRequestsAreCutOff) {
  start({.deadline = 10s, .connections = 8, .header_limit = 4096});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"long header", "GET /ok HTTP/1.1\r\nX-Padding: " + std::string(64 * 1024, 'a') + "\r\n\r\n"},
      {"many headers", "GET /ok HTTP/1.1\r\n" +
                           [] {
                             std::string headers;
                             for (int i = 0; i < 2000; ++i)
                               headers += "X-" + std::to_string(i) + ": 1\r\n";
                             return headers;
                           }() +
                           "\r\n"},
      {"long request line", "GET /" + std::string(16 * 1024, 'm') + " HTTP/1.1\r\n\r\n"},
      {"a body beside the body route", "GET /ok HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
      {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15)},
  };
  for (const auto& [name, request] : cases) {
    RawConnection client(listener->port());
    ASSERT_TRUE(client.connected()) << name;
    client.send(request);
    const auto received = client.wait_closed(5s);
    ASSERT_TRUE(received) << name << ": still open";
    EXPECT_THAT(*received, ::testing::Not(HasSubstr("200 OK"))) << name;
    const auto after = http_get(listener->port(), "/ok");
    ASSERT_TRUE(after) << name;
    EXPECT_EQ(after->status, 200) << name;
  }
}

TEST_F(Listening, ASlowClientIsCutOffAtTheRequestLimitWhileOthersAreServed) {
  start({.request_limit = 300ms});

  RawConnection silent(listener->port());
  ASSERT_TRUE(silent.send("GET /ok HTTP/1.1\r\n"));
  const auto answered = http_get(listener->port(), "/ok");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(silent.wait_closed(10s), std::string{});

  // Bytes that keep trickling in do not extend the limit.
  RawConnection trickling(listener->port());
  ASSERT_TRUE(trickling.send("GET /ok HTTP/1.1\r\n"));
  bool cut_off = false;
  for (int i = 0; i < 500 && !cut_off; ++i) {
    cut_off = !trickling.send("X");
    if (!cut_off) cut_off = trickling.wait_closed(20ms).has_value();
  }
  EXPECT_TRUE(cut_off);

  // Nor in a body: a byte every 100 ms would take longer than the limit for the whole request.
  const std::string body = "0123456789";
  const std::string request = post(body);
  RawConnection trickling_body(listener->port());
  ASSERT_TRUE(trickling_body.send(request.substr(0, request.size() - body.size())));
  std::optional<std::string> received;
  for (std::size_t i = 0; i + 1 < body.size() && !received; ++i) {
    if (!trickling_body.send(body.substr(i, 1))) break;
    received = trickling_body.wait_closed(100ms);
  }
  if (!received) received = trickling_body.wait_closed(10s);
  ASSERT_TRUE(received) << "still open";
  EXPECT_EQ(*received, "") << "answered instead of cut off";
  EXPECT_TRUE(bodies().empty());
}

TEST_F(Listening, OneConnectionCarriesManyRequestsAndAnswersInOrder) {
  start();
  RawConnection client(listener->port());
  // One at a time...
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_TRUE(client.send(post(body)));
    const auto answer = client.read_answer(10s);
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, body);
    EXPECT_FALSE(answer->closes);
  }
  // ...then three sent at once, the last asking to close.
  ASSERT_TRUE(client.send(post("four") + post("five") + post("six", "Connection: close\r\n")));
  for (const char* body : {"four", "five", "six"}) {
    const auto answer = client.read_answer(10s);
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(answer->body, body);
  }
  EXPECT_EQ(client.wait_closed(10s), std::string{});
  EXPECT_EQ(bodies().size(), 6u);
}

// At the cap a newcomer closes the connection idle the longest instead of being turned away.
TEST_F(Listening, AtTheCapANewConnectionClosesTheIdlestKeptOne) {
  start({.connections = 3});
  std::vector<std::unique_ptr<RawConnection>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<RawConnection>(listener->port()));
    ASSERT_TRUE(kept.back()->send(post("ping")));
    const auto answer = kept.back()->read_answer(10s);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->closes);
  }
  const auto newcomer = exchange(post("ping"));
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(newcomer->status, 200);
  EXPECT_EQ(kept[0]->wait_closed(10s), std::string{}) << "the idlest stayed open";
  // The others still serve.
  ASSERT_TRUE(kept[2]->send(post("ping")));
  const auto again = kept[2]->read_answer(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// At the cap a newcomer closes the connection longest without a whole request, whatever it sent;
// each round refills the cap with a connection that sent nothing.
TEST_F(Listening, AtTheCapANewcomerClosesTheOldestUnfinishedRequest) {
  start({.request_limit = 20s, .deadline = 20s, .connections = 3});
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const char* sent : {"GET /ok HTTP/1.1\r\nHost: bot\r\n", "G", ""}) {
    held.push_back(std::make_unique<RawConnection>(listener->port()));
    ASSERT_TRUE(held.back()->send(sent));
  }
  for (std::size_t round = 0; round < 3; ++round) {
    const auto answer = http_get(listener->port(), "/ok");
    ASSERT_TRUE(answer) << round;
    EXPECT_EQ(answer->status, 200) << round;
    EXPECT_EQ(held[round]->wait_closed(10s), std::string{}) << round << " stayed open";
    EXPECT_FALSE(held[round + 1]->wait_closed(20ms)) << round + 1 << " was cut";
    held.push_back(std::make_unique<RawConnection>(listener->port()));
  }
}

// At the cap a newcomer closes the connection longest without a complete request: idle since its
// answer, or partway through a request whatever it sent; never one whose request is being
// answered. When every connection is being answered, the newcomer is closed instead.
TEST_F(Listening, AtTheCapANewcomerClosesTheConnectionLongestWithoutACompleteRequest) {
  start({.connections = 4});
  const std::string request = post("hold");
  RawConnection one_byte(listener->port());
  ASSERT_TRUE(one_byte.send("P"));
  RawConnection answering(listener->port());
  ASSERT_TRUE(answering.send(request));
  wait_until_held();
  RawConnection head_only(listener->port());
  ASSERT_TRUE(head_only.send(request.substr(0, request.find("\r\n\r\n") + 4)));
  RawConnection kept(listener->port());
  ASSERT_TRUE(kept.send(post("ping")));
  ASSERT_TRUE(kept.read_answer(10s));

  // Each newcomer is answered and stays, kept alive: the next one closes the next in line.
  std::vector<std::unique_ptr<RawConnection>> newcomers;
  for (RawConnection* evicted : {&one_byte, &head_only, &kept}) {
    newcomers.push_back(std::make_unique<RawConnection>(listener->port()));
    ASSERT_TRUE(newcomers.back()->send(post("ping")));
    const auto pong = newcomers.back()->read_answer(10s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->status, 200);
    EXPECT_EQ(evicted->wait_closed(10s), std::string{});
  }
  EXPECT_FALSE(answering.wait_closed(20ms)) << "a request being answered was cut";
  // Four connections now: the three newcomers, idle, and the one being answered.
  newcomers.push_back(std::make_unique<RawConnection>(listener->port()));
  ASSERT_TRUE(newcomers.back()->send(post("ping")));
  ASSERT_TRUE(newcomers.back()->read_answer(10s));
  EXPECT_EQ(newcomers.front()->wait_closed(10s), std::string{});
  release_held();
  const auto answer = answering.read_answer(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(Listening, AtTheCapWithEveryRequestBeingAnsweredANewcomerIsClosed) {
  start({.connections = 1});
  RawConnection answering(listener->port());
  ASSERT_TRUE(answering.send(post("hold")));
  wait_until_held();
  RawConnection newcomer(listener->port());
  ASSERT_TRUE(newcomer.send(post("ping")));
  EXPECT_EQ(newcomer.wait_closed(10s), std::string{});
  release_held();
  const auto answer = answering.read_answer(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// The wait for a kept connection's next request is the idle time, not a request's deadline.
TEST_F(Listening, AKeptConnectionWaitsForItsNextRequestUpToTheIdleTime) {
  for (const auto& [deadline, idle, kept] :
       {std::tuple{200ms, 20000ms, true}, std::tuple{20000ms, 200ms, false}}) {
    start({.deadline = deadline, .idle_timeout = idle});
    RawConnection client(listener->port());
    ASSERT_TRUE(client.send(post("ping")));
    ASSERT_TRUE(client.read_answer(10s));
    if (kept) {
      // Three deadlines pass without a request, and the connection serves the next one.
      EXPECT_FALSE(client.wait_closed(600ms)) << "closed at the request deadline";
      ASSERT_TRUE(client.send(post("ping")));
      const auto answer = client.read_answer(10s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
    } else {
      EXPECT_EQ(client.wait_closed(10s), std::string{}) << "an idle connection stayed open";
    }
  }
}

TEST_F(Listening, AnAddressInUseOrNoAddressFailsAndStoppingClosesThePort) {
  start();
  const auto port = listener->port();
  EXPECT_EQ(listener->address(), "http://127.0.0.1:" + std::to_string(port));
  const auto second = HttpListener::start(loop.executor(), "127.0.0.1", port);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error(), HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(second.error(), HasSubstr("in use"));

  const auto named = HttpListener::start(loop.executor(), "localhost", 0);
  ASSERT_FALSE(named);
  EXPECT_THAT(named.error(), HasSubstr("localhost"));

  RawConnection open_at_stop(port);
  ASSERT_TRUE(open_at_stop.send("GET /ok HTTP/1.1\r\n"));
  listener.reset();
  EXPECT_TRUE(open_at_stop.wait_closed(10s));
  EXPECT_FALSE(RawConnection(port).connected());
}

TEST(ConnectionCaps, FitTheDescriptorsLeftAfterWhatTheProcessKeeps) {
  struct Case {
    std::uint64_t limit;
    std::vector<std::size_t> wanted, caps;
  };
  for (const auto& [limit, wanted, caps] : std::vector<Case>{
           {65536, {1024, 64}, {1024, 64}},
           {1024 + 64 + defaults::descriptors_kept, {1024, 64}, {1024, 64}},
           // Cut in proportion to what is left.
           {512, {1024, 64}, {240, 15}},
           {1024, {1024}, {768}},
           // Nothing left: each keeps the floor, and running out closes connections as the cap
           // does.
           {100,
            {1024, 64},
            {defaults::listener_connections_floor, defaults::listener_connections_floor}},
           {100, {4}, {4}},
       })
    EXPECT_EQ(connection_caps(limit, wanted), caps) << limit;
}

}  // namespace
}  // namespace marzipan::net
