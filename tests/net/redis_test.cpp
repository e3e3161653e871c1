// The Redis client against a real redis-server: commands and their replies, AUTH and SELECT,
// TLS and the CONNECT proxy, refusals and hostile replies, a server that goes away and returns.
#include "net/redis.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/connect_proxy.hpp"
#include "support/proxied_environment.hpp"
#include "support/redis_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_loop.hpp"

namespace marzipan::net {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;
using Kind = RedisReply::Kind;

RedisEndpoint local(std::uint16_t port) {
  RedisEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = std::to_string(port);
  return endpoint;
}

util::loop::Task<std::optional<Result<RedisReply>>> reply_to(const RedisClient* client,
                                                             std::vector<std::string> arguments) {
  co_return co_await client->command(std::move(arguments));
}

Result<RedisReply> run(const RedisClient& client, std::vector<std::string> arguments) {
  return *testing::run(reply_to(&client, std::move(arguments)));
}

// Direct connections: no proxy from the machine's environment.
struct Direct {
  Direct() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.unset(name);
  }
  testing::ScopedEnv env;
};

TEST(RedisClient, SendsCommandsAndReadsEachKindOfReply) {
  const Direct direct;
  const RedisServer redis;
  const RedisClient client(testing::test_executor(), local(redis.port()), {});
  const std::string binary("a\0b\r\n$3\r\n", 9);  // arguments go as they are
  auto set = run(client, {"SET", "k", binary});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set.value().kind, Kind::status);
  auto got = run(client, {"GET", "k"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got.value().kind, Kind::text);
  EXPECT_EQ(got.value().text, binary);
  EXPECT_EQ(run(client, {"GET", "absent"}).value().kind, Kind::nil);
  EXPECT_EQ(run(client, {"INCR", "n"}).value().integer, 1);
  auto keys = run(client, {"KEYS", "*"});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys.value().kind, Kind::array);
  EXPECT_EQ(keys.value().elements.size(), 2u);
  // An error reply fails the command and leaves the connection usable.
  auto wrong = run(client, {"INCR", "k"});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("ERR")) << wrong.error();
  EXPECT_TRUE(run(client, {"PING"}));
}

TEST(RedisClient, AuthenticatesAndSelectsItsDatabase) {
  const Direct direct;
  const RedisServer redis({"--requirepass", "s3cret"});
  struct Case {
    const char* password;
    const char* error;  // the failure's start, nullptr when the command works
  };
  for (const auto& c : {Case{"", "NOAUTH"}, Case{"wrong", "WRONGPASS"}, Case{"s3cret", nullptr}}) {
    RedisEndpoint endpoint = local(redis.port());
    endpoint.password = c.password;
    endpoint.database = 2;
    const RedisClient client(testing::test_executor(), endpoint, {});
    auto set = run(client, {"SET", "in-two", "yes"});
    if (c.error) {
      ASSERT_FALSE(set) << c.password;
      EXPECT_TRUE(set.error().starts_with(c.error)) << set.error();
    } else {
      ASSERT_TRUE(set) << set.error();
    }
  }
  EXPECT_EQ(redis.command({"AUTH", "s3cret"}), "OK");
}

TEST(RedisClient, GoesThroughTheProxyAndOverTls) {
  const RedisServer redis({}, true);
  testing::ConnectProxy proxy(redis.tls_port());
  testing::ScopedEnv env;
  testing::apply_environment(env, testing::proxied_environment(proxy.url()));
  RedisEndpoint endpoint;
  endpoint.tls = true;
  endpoint.host = "localhost";  // a name the test certificate holds
  endpoint.port = "6380";
  const RedisClient client(testing::test_executor(), endpoint, {});
  auto pong = run(client, {"PING"});
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(pong.value().text, "PONG");
  ASSERT_EQ(proxy.targets().size(), 1u);
  EXPECT_EQ(proxy.targets().front(), "localhost:6380");
  // NO_PROXY exempts the host: straight to the server, which then speaks TLS on its own port.
  env.set("NO_PROXY", "localhost");
  endpoint.port = std::to_string(redis.tls_port());
  const RedisClient direct(testing::test_executor(), endpoint, {});
  EXPECT_TRUE(run(direct, {"PING"}));
  EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST(RedisClient, RefusesHostileRepliesAndRecoversFromAServerThatLeaves) {
  const Direct direct;
  RedisServer redis;
  RedisLimits limits;
  limits.reply_bytes = 64 * 1024;
  limits.first_back_off = 50ms;
  const RedisClient client(testing::test_executor(), local(redis.port()), limits);
  ASSERT_TRUE(run(client, {"SET", "big", std::string(100 * 1024, 'x')}));
  auto big = run(client, {"GET", "big"});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("longer than"), std::string::npos) << big.error();
  EXPECT_TRUE(run(client, {"PING"}));

  redis.kill();
  EXPECT_FALSE(run(client, {"PING"}));
  ASSERT_TRUE(redis.restart());
  // Reconnected once the back-off has passed, bounded in attempts.
  bool answered = false;
  for (int i = 0; i < 200 && !answered; ++i) {
    answered = run(client, {"PING"}).ok();
    if (!answered) std::this_thread::sleep_for(10ms);  // the back-off is a time to wait out
  }
  EXPECT_TRUE(answered);
}

TEST(RedisReplyReader, RefusesWhatItCannotHold) {
  const RedisLimits limits;
  const auto integers = [](int count) {
    std::string bytes = "*" + std::to_string(count) + "\r\n";
    for (int i = 0; i < count; ++i) bytes += ":1\r\n";
    return bytes;
  };
  struct Case {
    std::string bytes;
    bool whole;
  };
  for (const auto& c :
       {Case{"+OK\r\n", true}, Case{"$3\r\nabc\r\n", true}, Case{"*2\r\n:1\r\n$-1\r\n", true},
        Case{"$3\r\nab", false}, Case{"*2000000000\r\n", false}, Case{integers(1024), true},
        Case{integers(1025), false}, Case{"?what\r\n", false},
        Case{"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", false},
        // Two levels of arrays, 1,024 elements in all, the outer array's counted.
        Case{"*2\r\n" + integers(511) + integers(511), true},
        Case{"*2\r\n" + integers(511) + integers(512), false},
        Case{"*2\r\n*0\r\n*1\r\n*0\r\n", false},  // a third level
        Case{"*1\r\n*1\r\n:1\r\n", true}}) {
    EXPECT_EQ(decode_redis_reply(c.bytes, limits).ok(), c.whole) << c.bytes;
  }
}

// A server that answers nonsense: a reply past the bounds fails its command and its connection
// (the next command comes on a new one) before it is held; an error reply is a reply.
TEST(RedisClient, RefusesRepliesPastTheirBoundsAndKeepsTheConnectionAfterAnErrorReply) {
  const Direct direct;
  struct Case {
    const char* name;
    std::string reply;
    const char* diagnostic;  // nullptr: a reply, on a connection that stays
  };
  const std::vector<Case> cases{
      {"a million empty statuses in arrays", testing::nested_statuses(1024),
       "a reply past its bounds: more than 1024 elements in one reply"},
      {"arrays three deep", "*1\r\n*1\r\n*1\r\n:1\r\n",
       "a reply past its bounds: arrays nested more than 2 deep"},
      {"an array announced past the bound", "*1025\r\n", "more than 1024 elements"},
      {"an unknown type", "?\r\n", "unreadable reply"},
      {"a WRONGTYPE error", "-WRONGTYPE Operation against a key holding the wrong kind\r\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRedis fake([&](const std::vector<std::string>& command) {
      return command.at(0) == "PING" ? std::string("+PONG\r\n") : c.reply;
    });
    const RedisClient client(testing::test_executor(), local(fake.port()), {});
    auto got = testing::run(
        [](const RedisClient* on) -> util::loop::Task<std::optional<Result<RedisReply>>> {
          co_return co_await on->reply({"GET", "k"});
        }(&client));
    ASSERT_TRUE(got);
    if (c.diagnostic != nullptr) {
      ASSERT_FALSE(*got);
      EXPECT_NE(got->error().find(c.diagnostic), std::string::npos) << got->error();
    } else {
      ASSERT_TRUE(*got) << got->error();
      EXPECT_EQ(got->value().kind, Kind::error);
      EXPECT_FALSE(run(client, {"GET", "k"}));  // command() makes it a failure
    }
    EXPECT_TRUE(run(client, {"PING"}));
    EXPECT_EQ(fake.connections(), c.diagnostic != nullptr ? 2u : 1u);
  }
}

TEST(RedisClient, RunsAScriptByItsDigestLoadingItWhenTheServerHasNone) {
  const Direct direct;
  const RedisServer redis;
  const RedisScript script("return ARGV[1] .. ':' .. KEYS[1]");
  EXPECT_EQ(redis.command({"SCRIPT", "LOAD", script.text}), script.sha1);
  ASSERT_EQ(redis.command({"SCRIPT", "FLUSH"}), "OK");
  const RedisClient client(testing::test_executor(), local(redis.port()), {});
  for (int round = 0; round < 2; ++round) {  // sent whole after the flush, then by its digest
    auto ran =
        *testing::run([](const RedisClient* on,
                         RedisScript what) -> util::loop::Task<std::optional<Result<RedisReply>>> {
          co_return co_await on->run_script(what, {"key"}, {"value"});
        }(&client, script));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran.value().text, "value:key");
    // Loaded by the first round.
    EXPECT_EQ(redis.command({"EVALSHA", script.sha1, "1", "k", "v"}), "v:k");
  }
}

TEST(RedisErrors, OfAKeyAreTheOnesNotAboutTheServer) {
  struct Case {
    const char* text;
    bool of_key;
  };
  for (const auto& c : {Case{"WRONGTYPE Operation against a key holding the wrong kind", true},
                        Case{"ERR value is not an integer or out of range", true},
                        Case{"READONLY You can't write against a read only replica.", false},
                        Case{"NOAUTH Authentication required.", false},
                        Case{"OOM command not allowed when used memory > 'maxmemory'.", false},
                        Case{"LOADING Redis is loading the dataset in memory", false},
                        Case{"NOSCRIPT No matching script.", false}, Case{"", false}}) {
    EXPECT_EQ(redis_key_error(c.text), c.of_key) << c.text;
  }
}

}  // namespace
}  // namespace marzipan::net
