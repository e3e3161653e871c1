// Discord's signed interaction requests on an HTTP listener, from a real client over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "discord/interactions_fixture.hpp"
#include "util/metrics.hpp"

namespace marzipan::discord {
namespace {

using ::testing::HasSubstr;
using testing::HttpAnswer;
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
  int status;           // the answer's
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
  return with_headers("X-Signature-Ed25519: " + signature +
                          "\r\nX-Signature-Timestamp: " + unix_time() +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                      body);
}

class RefusedInteraction : public Interactions, public ::testing::WithParamInterface<BadRequest> {};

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
                   [](auto&, auto&) { return with_headers("Content-Length: 10\r\n", ping); }, 401,
                   "bad_signature"},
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
        BadRequest{"StaleTimestamp", [](auto& key, auto&) { return signed_body(key, ping, -301); },
                   401, "stale"},
        BadRequest{"FutureTimestamp", [](auto& key, auto&) { return signed_body(key, ping, 400); },
                   401, "stale"},
        BadRequest{
            "TimestampNotDecimal",
            [](auto& key, auto&) { return signed_request(key, "/interactions", "17e8", ping); },
            401, "stale"},
        BadRequest{"SignedButNotJson", [](auto& key, auto&) { return signed_body(key, "type=1"); },
                   400, "bad_request"},
        BadRequest{"SignedJsonWithTrailingText",
                   [](auto& key, auto&) { return signed_body(key, ping + "x"); }, 400,
                   "bad_request"},
        BadRequest{"TypeNotAnInteger",
                   [](auto& key, auto&) { return signed_body(key, R"({"type":1.0})"); }, 400,
                   "bad_request"},
        BadRequest{"NoType", [](auto& key, auto&) { return signed_body(key, R"([{"type":1}])"); },
                   400, "bad_request"},
        BadRequest{"NestedTooDeep",
                   [](auto& key, auto&) {
                     return signed_body(key, R"({"type":2,"d":)" + std::string(5000, '[') +
                                                 std::string(5000, ']') + "}");
                   },
                   400, "bad_request"},
        BadRequest{"BodyOver64KB",
                   [](auto& key, auto&) {
                     return signed_body(key,
                                        R"({"type":2,"d":")" + std::string(64 * 1024, 'a') + "\"}");
                   },
                   400, "too_large"},
        BadRequest{"HeadOver8KB",
                   [](auto&, auto&) {
                     return with_headers(
                         "X-Padding: " + std::string(8 * 1024, 'p') + "\r\nContent-Length: 10\r\n",
                         ping);
                   },
                   400, "too_large"},
        BadRequest{"ChunkedWithoutLength",
                   [](auto&, auto&) {
                     return with_headers("Transfer-Encoding: chunked\r\n",
                                         "a\r\n" + ping + "\r\n0\r\n\r\n");
                   },
                   411, "bad_request"},
        BadRequest{"NoLength", [](auto&, auto&) { return with_headers("", ""); }, 411,
                   "bad_request"},
        BadRequest{"NotAPost",
                   [](auto&, auto&) {
                     return std::string("GET /interactions HTTP/1.1\r\nHost: x\r\n\r\n");
                   },
                   405, "bad_request"}),
    [](const ::testing::TestParamInfo<BadRequest>& c) { return std::string(c.param.name); });

// A signed request sent again while its timestamp is still good is refused and handled once;
// the memory of accepted IDs is bounded, the oldest forgotten first.
TEST_F(Interactions, AReplayedInteractionIsRefusedAndNothingIsDone) {
  start({}, "/interactions", 2);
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

}  // namespace
}  // namespace marzipan::discord
