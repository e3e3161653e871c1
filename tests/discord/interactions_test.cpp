// Discord's signed interaction requests on an HTTP listener, from a real client over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "discord/interactions_fixture.hpp"
#include "util/metrics.hpp"

namespace marzipan::discord {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpAnswer;
using testing::RawConnection;
using testing::signed_request;
using testing::SigningKey;
using testing::unix_time;

TEST_F(Interactions, APingIsAnsweredByTheListenerAndCommandsByTheHandler) {
  start();
  const double ok = interactions_counted("ok");
  const auto pong = exchange(signed_request(signer, "/interactions", unix_time(), R"({"type":1})"));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->status, 200);
  EXPECT_EQ(pong->content_type, "application/json");
  EXPECT_EQ(pong->body, R"({"type":1})");
  EXPECT_TRUE(bodies().empty());

  // The handler gets the raw bytes as signed, white space and all.
  const std::string spaced = std::string(" ") + command_body + "\n";
  const auto answered =
      exchange(signed_request(signer, "/interactions?x=1", unix_time(-290), spaced));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->content_type, "application/json");
  EXPECT_EQ(answered->body, command_answer);
  EXPECT_EQ(bodies(), std::vector<std::string>{spaced});
  EXPECT_EQ(interactions_counted("ok"), ok + 2);

  // A handler that throws is a 500, and the listener goes on.
  const auto faulted =
      exchange(signed_request(signer, "/interactions", unix_time(), R"({"type":2,"x":"throw"})"));
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 500);
  const auto after =
      exchange(signed_request(signer, "/interactions", unix_time(), R"({"type":1})"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

struct BadRequest {
  const char* name;
  // The request, given a signer of the right key and one of another.
  std::function<std::string(const SigningKey& right, const SigningKey& other)> request;
  int status;  // the answer's
  const char* outcome;  // as counted
};
void PrintTo(const BadRequest& c, std::ostream* out) { *out << c.name; }

std::string with_headers(const std::string& headers, const std::string& body) {
  return "POST /interactions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}
// A request signed over `signed_timestamp` + `signed_body` that sends `timestamp` and `body`.
std::string mismatched(const SigningKey& key, const std::string& signed_timestamp,
                       const std::string& signed_body, const std::string& timestamp,
                       const std::string& body) {
  return with_headers("X-Signature-Ed25519: " + key.sign_hex(signed_timestamp + signed_body) +
                          "\r\nX-Signature-Timestamp: " + timestamp +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                      body);
}
std::string with_signature(const std::string& signature, const std::string& body) {
  return with_headers("X-Signature-Ed25519: " + signature + "\r\nX-Signature-Timestamp: " +
                          unix_time() + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n",
                      body);
}

class RefusedInteraction : public Interactions,
                           public ::testing::WithParamInterface<BadRequest> {};

// Each is answered with its status and an empty body, the handler never sees it, and it is
// counted by its outcome.
TEST_P(RefusedInteraction, IsAnsweredWithoutReachingTheHandler) {
  const BadRequest& c = GetParam();
  start();
  const SigningKey other;
  const double before = interactions_counted(c.outcome);
  const auto answer = exchange(c.request(signer, other));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, c.status);
  EXPECT_EQ(answer->body, "");
  EXPECT_TRUE(bodies().empty());
  EXPECT_EQ(interactions_counted(c.outcome), before + 1);
  // A refusal never keeps the connection, so clients without the key cannot hold them.
  EXPECT_TRUE(answer->closes);
  // The listener still serves the next one.
  const auto next = exchange(signed_body(signer, R"({"type":1})"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

const std::string ping = R"({"type":1})";
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedInteraction,
    ::testing::Values(
        BadRequest{"NoSignature",
                   [](auto&, auto&) {
                     return with_headers("Content-Length: 10\r\n", ping);
                   },
                   401, "bad_signature"},
        BadRequest{"SignatureOfAnotherBody",
                   [](auto& key, auto&) {
                     const auto now = unix_time();
                     return mismatched(key, now, R"({"type":2})", now, ping);
                   },
                   401, "bad_signature"},
        BadRequest{"SignatureOfAnotherTimestamp",
                   [](auto& key, auto&) {
                     return mismatched(key, unix_time(-1), ping, unix_time(), ping);
                   },
                   401, "bad_signature"},
        BadRequest{"SignedByAnotherKey",
                   [](auto&, auto& other) { return signed_body(other, ping); }, 401,
                   "bad_signature"},
        BadRequest{"SignatureTooShort",
                   [](auto& key, auto&) {
                     return with_signature(key.sign_hex(unix_time() + ping).substr(0, 126), ping);
                   },
                   401, "bad_signature"},
        BadRequest{"SignatureNotHex",
                   [](auto&, auto&) { return with_signature(std::string(128, 'x'), ping); }, 401,
                   "bad_signature"},
        BadRequest{"StaleTimestamp",
                   [](auto& key, auto&) { return signed_body(key, ping, -301); }, 401, "stale"},
        BadRequest{"FutureTimestamp",
                   [](auto& key, auto&) { return signed_body(key, ping, 400); }, 401, "stale"},
        BadRequest{"TimestampNotDecimal",
                   [](auto& key, auto&) {
                     return signed_request(key, "/interactions", "17e8", ping);
                   },
                   401, "stale"},
        BadRequest{"SignedButNotJson",
                   [](auto& key, auto&) { return signed_body(key, "type=1"); }, 400,
                   "bad_request"},
        BadRequest{"SignedJsonWithTrailingText",
                   [](auto& key, auto&) { return signed_body(key, ping + "x"); }, 400,
                   "bad_request"},
        BadRequest{"TypeNotAnInteger",
                   [](auto& key, auto&) { return signed_body(key, R"({"type":1.0})"); }, 400,
                   "bad_request"},
        BadRequest{"NoType",
                   [](auto& key, auto&) { return signed_body(key, R"([{"type":1}])"); }, 400,
                   "bad_request"},
        BadRequest{"NestedTooDeep",
                   [](auto& key, auto&) {
                     return signed_body(key, R"({"type":2,"d":)" + std::string(5000, '[') +
                                                 std::string(5000, ']') + "}");
                   },
                   400, "bad_request"},
        BadRequest{"BodyOver64KB",
                   [](auto& key, auto&) {
                     return signed_body(key, R"({"type":2,"d":")" + std::string(64 * 1024, 'a') +
                                                 "\"}");
                   },
                   400, "too_large"},
        BadRequest{"HeadOver8KB",
                   [](auto&, auto&) {
                     return with_headers("X-Padding: " + std::string(8 * 1024, 'p') +
                                             "\r\nContent-Length: 10\r\n",
                                         ping);
                   },
                   400, "too_large"},
        BadRequest{"ChunkedWithoutLength",
                   [](auto&, auto&) {
                     return with_headers("Transfer-Encoding: chunked\r\n", "a\r\n" + ping +
                                                                               "\r\n0\r\n\r\n");
                   },
                   411, "bad_request"},
        BadRequest{"NoLength",
                   [](auto&, auto&) { return with_headers("", ""); }, 411, "bad_request"},
        BadRequest{"NotAPost",
                   [](auto&, auto&) {
                     return std::string("GET /interactions HTTP/1.1\r\nHost: x\r\n\r\n");
                   },
                   405, "bad_request"}),
    [](const ::testing::TestParamInfo<BadRequest>& c) { return std::string(c.param.name); });

TEST_F(Interactions, ATricklingClientIsCutOffAtTheRequestLimit) {
  start({.request_limit = 300ms});
  RawConnection trickling(listener->port());
  const std::string request = signed_body(signer, ping);
  ASSERT_TRUE(trickling.send(request.substr(0, request.size() - ping.size())));
  // A byte of the body every 100 ms would take longer than the limit for the whole request.
  std::optional<std::string> received;
  for (std::size_t i = 0; i + 1 < ping.size() && !received; ++i) {
    if (!trickling.send(ping.substr(i, 1))) break;
    received = trickling.wait_closed(100ms);
  }
  if (!received) received = trickling.wait_closed(10s);
  ASSERT_TRUE(received) << "still open";
  EXPECT_EQ(*received, "") << "answered instead of cut off";
  EXPECT_TRUE(bodies().empty());
}

TEST_F(Interactions, OneConnectionCarriesManyRequestsAndAnswersInOrder) {
  start();
  RawConnection client(listener->port());
  // One at a time...
  for (const auto& [request, status] : std::vector<std::pair<std::string, int>>{
           {signed_body(signer, ping), 200},
           {signed_body(signer, command_body), 200},
           {signed_body(signer, ping), 200},
       }) {
    ASSERT_TRUE(client.send(request));
    const auto answer = client.read_answer(10s);
    ASSERT_TRUE(answer) << status;
    EXPECT_EQ(answer->status, status);
    EXPECT_FALSE(answer->closes);
  }
  // ...then three sent at once, the last asking to close.
  std::string last = signed_body(signer, ping);
  last.insert(last.find("\r\n") + 2, "Connection: close\r\n");
  const std::string second_command = R"({"type":2,"id":"2","data":{"name":"roll"}})";
  ASSERT_TRUE(client.send(signed_body(signer, second_command) + signed_body(signer, ping) + last));
  for (const char* body : {command_answer, R"({"type":1})", R"({"type":1})"}) {
    const auto answer = client.read_answer(10s);
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(answer->body, body);
  }
  EXPECT_EQ(client.wait_closed(10s), std::string{});
  EXPECT_EQ(bodies().size(), 2u);
}

// A signed request sent again while its timestamp is still good is refused and handled once;
// the memory of accepted IDs is bounded, the oldest forgotten first.
TEST_F(Interactions, AReplayedInteractionIsRefusedAndNothingIsDone) {
  start({}, {}, "/interactions", 2);
  const std::string first = signed_body(signer, command_body);
  const auto answered = exchange(first);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  const double stale = interactions_counted("stale");
  const auto replayed = exchange(first);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->status, 401);
  EXPECT_TRUE(replayed->closes);
  EXPECT_EQ(interactions_counted("stale"), stale + 1);
  EXPECT_EQ(bodies().size(), 1u);
  // Two later IDs push the first out of a memory of two.
  for (const char* id : {"2", "3"}) {
    const auto later = exchange(signed_body(
        signer, std::string(R"({"type":2,"id":")") + id + R"(","data":{"name":"roll"}})"));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200) << id;
  }
  const auto forgotten = exchange(signed_body(signer, command_body));
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(forgotten->status, 200);
}

// At the cap a newcomer closes the connection idle the longest instead of being turned away.
TEST_F(Interactions, AtTheCapANewConnectionClosesTheIdlestKeptOne) {
  start({.connections = 3});
  std::vector<std::unique_ptr<RawConnection>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<RawConnection>(listener->port()));
    ASSERT_TRUE(kept.back()->send(signed_body(signer, ping)));
    const auto answer = kept.back()->read_answer(10s);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->closes);
  }
  const auto newcomer = exchange(signed_body(signer, ping));
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(newcomer->status, 200);
  EXPECT_EQ(kept[0]->wait_closed(10s), std::string{}) << "the idlest stayed open";
  // The others still serve.
  ASSERT_TRUE(kept[2]->send(signed_body(signer, ping)));
  const auto again = kept[2]->read_answer(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// At the cap a newcomer closes the connection longest without a complete request: idle since its
// answer, or partway through a request whatever it sent; never one whose request is being
// answered. When every connection is being answered, the newcomer is closed instead.
TEST_F(Interactions, AtTheCapANewcomerClosesTheConnectionLongestWithoutACompleteRequest) {
  start({.connections = 4});
  const std::string held_command = R"({"type":2,"id":"9","data":{"name":"hold"}})";
  const std::string request = signed_body(signer, held_command);
  RawConnection one_byte(listener->port());
  ASSERT_TRUE(one_byte.send("P"));
  RawConnection answering(listener->port());
  ASSERT_TRUE(answering.send(request));
  for (int i = 0; i < 500 && bodies().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bodies().size(), 1u) << "the held command never reached the handler";
  RawConnection head_only(listener->port());
  ASSERT_TRUE(head_only.send(request.substr(0, request.find("\r\n\r\n") + 4)));
  RawConnection kept(listener->port());
  ASSERT_TRUE(kept.send(signed_body(signer, ping)));
  ASSERT_TRUE(kept.read_answer(10s));

  // Each newcomer is answered and stays, kept alive: the next one closes the next in line.
  std::vector<std::unique_ptr<RawConnection>> newcomers;
  for (RawConnection* evicted : {&one_byte, &head_only, &kept}) {
    newcomers.push_back(std::make_unique<RawConnection>(listener->port()));
    ASSERT_TRUE(newcomers.back()->send(signed_body(signer, ping)));
    const auto pong = newcomers.back()->read_answer(10s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->status, 200);
    EXPECT_EQ(evicted->wait_closed(10s), std::string{});
  }
  EXPECT_FALSE(answering.wait_closed(20ms)) << "a request being answered was cut";
  // Four connections now: the three newcomers, idle, and the one being answered.
  newcomers.push_back(std::make_unique<RawConnection>(listener->port()));
  ASSERT_TRUE(newcomers.back()->send(signed_body(signer, ping)));
  ASSERT_TRUE(newcomers.back()->read_answer(10s));
  EXPECT_EQ(newcomers.front()->wait_closed(10s), std::string{});
  release_held();
  const auto answer = answering.read_answer(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(Interactions, AtTheCapWithEveryRequestBeingAnsweredANewcomerIsClosed) {
  start({.connections = 1});
  RawConnection answering(listener->port());
  ASSERT_TRUE(answering.send(signed_body(signer, R"({"type":2,"id":"9","data":{"name":"hold"}})")));
  for (int i = 0; i < 500 && bodies().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bodies().size(), 1u) << "the held command never reached the handler";
  RawConnection newcomer(listener->port());
  ASSERT_TRUE(newcomer.send(signed_body(signer, ping)));
  EXPECT_EQ(newcomer.wait_closed(10s), std::string{});
  release_held();
  const auto answer = answering.read_answer(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// The wait for a kept connection's next request is the idle time, not a request's deadline.
TEST_F(Interactions, AKeptConnectionWaitsForItsNextRequestUpToTheIdleTime) {
  for (const auto& [deadline, idle, kept] :
       {std::tuple{200ms, 20000ms, true}, std::tuple{20000ms, 200ms, false}}) {
    start({.deadline = deadline, .idle_timeout = idle});
    RawConnection client(listener->port());
    ASSERT_TRUE(client.send(signed_body(signer, ping)));
    ASSERT_TRUE(client.read_answer(10s));
    if (kept) {
      // Three deadlines pass without a request, and the connection serves the next one.
      EXPECT_FALSE(client.wait_closed(600ms)) << "closed at the request deadline";
      ASSERT_TRUE(client.send(signed_body(signer, ping)));
      const auto answer = client.read_answer(10s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
    } else {
      EXPECT_EQ(client.wait_closed(10s), std::string{}) << "an idle connection stayed open";
    }
  }
}

}  // namespace
}  // namespace marzipan::discord
