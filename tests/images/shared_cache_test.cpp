// The shared cache against Redis servers that misbehave: a fake answering replies of the wrong
// kind or past the bounds (failures, counted, never answers), a real one holding a key of another
// type (a miss the next store heals), and locks that expire under their holders or are left held
// by a stop.
#include "images/shared_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "images/metrics.hpp"
#include "support/prometheus_text.hpp"
#include "support/redis_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_loop.hpp"
#include "util/metrics.hpp"

namespace marzipan::images {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;
using Outcome = SharedCache::Outcome;
using Lock = SharedCache::Lock;

net::RedisEndpoint local(std::uint16_t port) {
  net::RedisEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = std::to_string(port);
  return endpoint;
}

double errors() {
  register_metrics(testing::test_executor());
  return testing::sample_value(util::metrics::exposition_text(testing::test_executor()),
                               "marzipan_shared_cache_errors_total")
      .value_or(-1);
}

// Direct connections: no proxy from the machine's environment.
class SharedCacheTest : public ::testing::Test {
 protected:
  SharedCacheTest() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.unset(name);
  }
  SharedCache cache_on(std::uint16_t port) const {
    return SharedCache(testing::test_executor(), local(port), "t:");
  }
  testing::ScopedEnv env;
};

// What each call makes of one reply to its command: only the kinds the command gives are
// answers; every other reply is a failure, counted once.
TEST_F(SharedCacheTest, AReplyOfTheWrongKindIsAFailureNeverAnAnswer) {
  const std::string array = "*1\r\n$2\r\nOK\r\n";
  const std::string wrong_type = "-WRONGTYPE Operation against a key holding the wrong kind\r\n";
  struct Case {
    const char* name;
    std::string reply;  // to every command
    Outcome listing;
    Lock lock;
    std::optional<std::string> value;
    bool counted[4];  // an error for the listing, the lock, the value, the adult memory
  };
  const std::vector<Case> cases{
      // GETRANGE always gives a string; SET NX a status or nil; GET and ZSCORE a string or nil.
      {"nil", "$-1\r\n", Outcome::failed, Lock::held, std::nullopt, {true, false, false, false}},
      {"a string",
       "$5\r\nhello\r\n",
       Outcome::absent,
       Lock::failed,
       "hello",
       {false, true, false, false}},
      {"a status",
       "+OK\r\n",
       Outcome::failed,
       Lock::taken,
       std::nullopt,
       {true, false, true, true}},
      {"an array", array, Outcome::failed, Lock::failed, std::nullopt, {true, true, true, true}},
      {"an integer",
       ":1\r\n",
       Outcome::failed,
       Lock::failed,
       std::nullopt,
       {true, true, true, true}},
      {"nested arrays past the bounds",
       testing::nested_statuses(1024),
       Outcome::failed,
       Lock::failed,
       std::nullopt,
       {true, true, true, true}},
      // A key's error is a miss of the key (still counted); the server's makes the cache fail.
      {"WRONGTYPE",
       wrong_type,
       Outcome::absent,
       Lock::failed,
       std::nullopt,
       {true, true, true, true}},
      {"READONLY",
       "-READONLY You can't write against a read only replica.\r\n",
       Outcome::failed,
       Lock::failed,
       std::nullopt,
       {true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRedis fake([&](const std::vector<std::string>&) { return c.reply; });
    const SharedCache cache = cache_on(fake.port());
    double before = errors();
    EXPECT_EQ(testing::run(cache.listing("t:subreddit:aww")).outcome, c.listing);
    EXPECT_EQ(errors(), before + (c.counted[0] ? 1 : 0));
    before = errors();
    EXPECT_EQ(testing::run(cache.lock("t:lock", 1s)), c.lock);
    EXPECT_EQ(errors(), before + (c.counted[1] ? 1 : 0));
    before = errors();
    EXPECT_EQ(testing::run(cache.value("t:reddit:token")), c.value);
    EXPECT_EQ(errors(), before + (c.counted[2] ? 1 : 0));
    before = errors();
    EXPECT_EQ(testing::run(cache.adult_seen("nightly")), std::nullopt);  // no score in any
    EXPECT_EQ(errors(), before + (c.counted[3] ? 1 : 0));
  }
}

TEST_F(SharedCacheTest, AKeyOfAnotherTypeIsAMissThatTheNextStoreHeals) {
  const RedisServer redis;
  const SharedCache cache = cache_on(redis.port());
  const std::string key = cache.listing_key("subreddit", "aww");
  ASSERT_EQ(redis.command({"RPUSH", key, "x"}), "1");
  EXPECT_EQ(testing::run(cache.listing(key)).outcome, Outcome::absent);
  testing::run(cache.store_listing(key, R"({"data": {"children": []}})", nullptr, 60s));
  EXPECT_EQ(redis.command({"TYPE", key}), "string");
  EXPECT_EQ(testing::run(cache.listing(key)).outcome, Outcome::found);
}

// Waits, bounded, until `key` is gone from `redis`.
bool gone(const RedisServer& redis, const std::string& key) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (redis.command({"EXISTS", key}) != "0") {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);  // an expiry is a time to wait out
  }
  return true;
}

TEST_F(SharedCacheTest, ALockIsReleasedOnlyByItsHolder) {
  const RedisServer redis;
  // Two processes.
  const SharedCache first = cache_on(redis.port());
  const SharedCache second = cache_on(redis.port());
  ASSERT_EQ(testing::run(first.lock("t:lock:a", 100ms)), Lock::taken);
  ASSERT_TRUE(gone(redis, "t:lock:a"));  // expired under its holder
  ASSERT_EQ(testing::run(second.lock("t:lock:a", 60s)), Lock::taken);
  testing::run(first.unlock("t:lock:a"));
  EXPECT_EQ(redis.command({"EXISTS", "t:lock:a"}), "1");  // still the second's
  EXPECT_EQ(testing::run(first.lock("t:lock:a", 60s)), Lock::held);
  testing::run(second.unlock("t:lock:a"));
  EXPECT_EQ(redis.command({"EXISTS", "t:lock:a"}), "0");

  // The stop releases what the process holds, and only that.
  ASSERT_EQ(testing::run(first.lock("t:lock:b", 60s)), Lock::taken);
  ASSERT_EQ(testing::run(first.lock("t:lock:c", 60s)), Lock::taken);
  ASSERT_EQ(testing::run(second.lock("t:lock:d", 60s)), Lock::taken);
  testing::run(first.release_locks());
  EXPECT_EQ(redis.command({"EXISTS", "t:lock:b", "t:lock:c", "t:lock:d"}), "1");
  testing::run(first.unlock("t:lock:b"));  // released already: nothing to do
  EXPECT_EQ(redis.command({"EXISTS", "t:lock:d"}), "1");
}

}  // namespace
}  // namespace marzipan::images
