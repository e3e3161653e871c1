// The shipped binary with its cache in a real Redis: processes pointed at one Redis ask Reddit
// once per word and once for a token, share Reddit's rate limit, answer from stale listings when
// Reddit refuses, and go on without Redis when it dies, hangs or holds garbage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include "images/shared_cache.hpp"
#include "support/fake_world.hpp"
#include "support/paths.hpp"
#include "support/redis_server.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOfArray;
using ::testing::Optional;

const std::string not_found = "I couldn't find that, sauce?";
// Redis is reached under this name through the world's proxy, as any other host would be.
const std::string redis_host = "redis.fleet.test";

std::string app_credentials() {
  boost::json::object credentials;
  credentials["discord"] = world_token;
  credentials["imgur"] = "imgur-unused";
  credentials["wolfram"] = "wolfram-unused";
  credentials["reddit_client_id"] = "fleet-app";
  credentials["reddit_client_secret"] = "fleet-secret";
  return boost::json::serialize(boost::json::array{credentials});
}

FakeReply fixture_listing() { return FakeReply{.body = read_fixture("reddit-listing-100.json")}; }

// Bots in worlds of their own (each its own Discord), all asking the first world's Reddit and
// all pointed at one Redis through their proxies.
class Fleet : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& world : worlds) std::cerr << "bot " << world->bot().transcript();
  }

  FakeWorld& add_world(std::map<std::string, std::string> settings = {}) {
    auto& world = *worlds.emplace_back(std::make_unique<FakeWorld>());
    if (worlds.size() > 1) world.share_reddit_of(*worlds.front());
    world.route(redis_host, redis.port());
    settings.emplace("MARZIPAN_CACHE_URL", "redis://" + redis_host + ":6379");
    world.set_bot_settings(std::move(settings));
    return world;
  }
  FakeReddit& reddit() { return worlds.front()->reddit; }

  RedisServer redis;
  std::vector<std::unique_ptr<FakeWorld>> worlds;
};

TEST_F(Fleet, TwoProcessesMakeOneListingRequestAndOneTokenRequest) {
  FakeWorld& first = add_world();
  FakeWorld& second = add_world();
  reddit().accept_app("fleet-app", "fleet-secret");
  FakeReply slow = fixture_listing();
  slow.stall_body = 500ms;  // both lookups are under way while the first fetch runs
  reddit().serve_oauth_listing("aww", slow);
  reddit().serve_oauth_listing("cats", fixture_listing());
  for (FakeWorld* world : {&first, &second}) {
    world->write_file("auth.json", app_credentials());
    ASSERT_TRUE(world->start_and_wait_running());
  }

  ASSERT_TRUE(first.say("m.aww"));
  ASSERT_TRUE(second.say("m.aww"));
  for (FakeWorld* world : {&first, &second}) {
    ASSERT_TRUE(world->wait_for_replies(1));
    EXPECT_THAT(world->replies().front().content, AnyOfArray(FakeWorld::subreddit_links()));
  }
  // The second process asks for another word with the token the first one stored.
  EXPECT_THAT(second.ask("m.cats"), Optional(AnyOfArray(FakeWorld::subreddit_links())));
  EXPECT_EQ(reddit().requests_to(oauth_host, oauth_listing_target("aww")), 1u);
  EXPECT_EQ(reddit().requests_to(oauth_host, oauth_listing_target("cats")), 1u);
  EXPECT_EQ(reddit().requests_to(web_host, token_target), 1u);

  // Reddit refuses the token both hold: it is replaced once, for both.
  reddit().expire_tokens();
  reddit().serve_oauth_listing("dogs", fixture_listing());
  reddit().serve_oauth_listing("birds", fixture_listing());
  EXPECT_THAT(first.ask("m.dogs"), Optional(AnyOfArray(FakeWorld::subreddit_links())));
  EXPECT_THAT(second.ask("m.birds"), Optional(AnyOfArray(FakeWorld::subreddit_links())));
  EXPECT_EQ(reddit().requests_to(web_host, token_target), 2u);
}

TEST_F(Fleet, ARateLimitSeenByOneProcessHoldsTheOther) {
  struct Case {
    const char* name;
    FakeReply first_answer;
    int budget;  // requests in Reddit's window
  };
  for (const auto& c :
       {Case{"429", json_error_page(429), 1000}, Case{"budget spent", fixture_listing(), 1}}) {
    SCOPED_TRACE(c.name);
    worlds.clear();
    redis.command({"FLUSHALL"});
    FakeWorld& first = add_world();
    FakeWorld& second = add_world();
    reddit().accept_app("fleet-app", "fleet-secret");
    reddit().set_rate_limit(c.budget, "300");
    reddit().serve_oauth_listing("aww", c.first_answer);
    reddit().serve_oauth_listing("cats", fixture_listing());
    for (FakeWorld* world : {&first, &second}) {
      world->write_file("auth.json", app_credentials());
      ASSERT_TRUE(world->start_and_wait_running());
    }
    ASSERT_TRUE(first.ask("m.aww"));
    EXPECT_THAT(second.ask("m.cats"), Optional(not_found));
    EXPECT_EQ(reddit().requests_to(oauth_host, oauth_listing_target("cats")), 0u);
  }
}

TEST_F(Fleet, GarbageUnderAListingKeyIsAMiss) {
  FakeWorld& world = add_world({{"MARZIPAN_CACHE_PREFIX", "fleet-7:"}});
  ASSERT_TRUE(world.start_and_wait_running());
  const std::string key = "fleet-7:subreddit:aww";
  const std::string whole = images::encode_entry(std::chrono::system_clock::now(), "s1", "{}");
  for (const std::string& garbage : {
           std::string("garbage"), whole.substr(0, whole.size() - 1),  // cut short
           whole + "x",                                                // longer than it says
           std::string("marzipan-listing 1 notatime 2 s1\n{}"),        // a header that is none
       }) {
    ASSERT_EQ(redis.command({"SET", key, garbage}), "OK");
    const std::size_t before = reddit().requests_to(web_host, listing_target("aww"));
    EXPECT_THAT(world.ask("m.aww"), Optional(AnyOfArray(FakeWorld::subreddit_links()))) << garbage;
    EXPECT_EQ(reddit().requests_to(web_host, listing_target("aww")), before + 1) << garbage;
  }
  // A key of another type is a miss too, and the listing stored after the fetch replaces it.
  ASSERT_EQ(redis.command({"DEL", key}), "1");
  ASSERT_EQ(redis.command({"RPUSH", key, "not a listing"}), "1");
  const std::size_t listed = reddit().requests_to(web_host, listing_target("aww"));
  EXPECT_THAT(world.ask("m.aww"), Optional(AnyOfArray(FakeWorld::subreddit_links())));
  EXPECT_EQ(reddit().requests_to(web_host, listing_target("aww")), listed + 1);
  EXPECT_EQ(redis.command({"TYPE", key}), "string");
  // What the bot stored is a whole entry, read back as a hit.
  const auto stored = redis.command({"GET", key});
  ASSERT_TRUE(stored);
  const auto header = images::decode_entry_header(*stored);
  ASSERT_TRUE(header);
  EXPECT_TRUE(images::decode_entry_body(*stored, *header));
  const std::size_t before = reddit().requests_to(web_host, listing_target("aww"));
  EXPECT_THAT(world.ask("m.aww"), Optional(AnyOfArray(FakeWorld::subreddit_links())));
  EXPECT_EQ(reddit().requests_to(web_host, listing_target("aww")), before);
}

// A listing stale by a minute, on disk or in Redis, while Reddit answers 503.
TEST_F(Fleet, AStaleListingAnswersWhenRedditRefusesOnlyWithTheAllowance) {
  struct Case {
    const char* name;
    bool in_redis;
    const char* allowance;  // nullptr: unset
  };
  const auto stale_time = std::chrono::system_clock::now() - 3h - 1min;
  const std::string body = read_fixture("reddit-listing-100.json");
  for (const auto& c : {Case{"disk with", false, "1h"}, Case{"disk without", false, nullptr},
                        Case{"redis with", true, "1h"}, Case{"redis without", true, nullptr}}) {
    SCOPED_TRACE(c.name);
    worlds.clear();
    redis.command({"FLUSHALL"});
    std::map<std::string, std::string> settings;
    if (c.allowance) settings["MARZIPAN_CACHE_STALE_IF_ERROR"] = c.allowance;
    FakeWorld& world = add_world(settings);
    if (!c.in_redis) world.set_bot_settings(settings);  // no Redis: the cache directory
    reddit().serve_listing("aww", json_error_page(503));
    if (c.in_redis) {
      ASSERT_EQ(redis.command({"SET", "marzipan:subreddit:aww",
                               images::encode_entry(stale_time, "old", body), "EX", "7200"}),
                "OK");
    } else {
      std::filesystem::create_directories(world.directory() / "cache");
      world.write_file("cache/aww", body);
      std::filesystem::last_write_time(world.directory() / "cache/aww",
                                       std::filesystem::file_time_type::clock::now() - 3h - 1min);
    }
    ASSERT_TRUE(world.start_and_wait_running());
    const auto answer = world.ask("m.aww");
    if (c.allowance)
      EXPECT_THAT(answer, Optional(AnyOfArray(FakeWorld::subreddit_links())));
    else
      EXPECT_THAT(answer, Optional(not_found));
    EXPECT_EQ(reddit().requests_to(web_host, listing_target("aww")), 1u);
    // The refused body did not replace the stale listing.
    if (c.allowance && c.in_redis) {
      const auto kept = redis.command({"GET", "marzipan:subreddit:aww"});
      EXPECT_EQ(kept, images::encode_entry(stale_time, "old", body));
    }
    if (c.allowance && !c.in_redis) {
      std::ifstream kept(world.directory() / "cache/aww", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), body);
    }
  }
}

TEST_F(Fleet, RedisKilledInABurstAndRestartedIsUsedAgain) {
  // Reached directly, as NO_PROXY says.
  FakeWorld& world = add_world({{"MARZIPAN_CACHE_URL", redis.url()}, {"NO_PROXY", "127.0.0.1"}});
  // Its line about Redis is a warning: the lookups go on without it.
  world.set_bot_settings({{"MARZIPAN_CACHE_URL", redis.url()},
                          {"NO_PROXY", "127.0.0.1"},
                          {"MARZIPAN_LOG_LEVEL", "warning"}});
  ASSERT_TRUE(world.start_and_wait_running());
  constexpr int burst = 40;
  for (int i = 0; i < burst; ++i) {
    if (i == burst / 2) redis.kill();
    ASSERT_TRUE(world.say(i % 2 ? "m.aww" : "m.awwnime", std::to_string(600 + i)));
  }
  ASSERT_TRUE(world.wait_for_replies(burst, 30s));
  for (const auto& reply : world.replies()) EXPECT_NE(reply.content, not_found) << reply.channel;
  ASSERT_TRUE(redis.restart());
  // Once the back-off has passed, a lookup stores its listing in Redis again.
  bool stored = false;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!stored && std::chrono::steady_clock::now() < give_up) {
    ASSERT_TRUE(world.ask("m.aww"));
    stored = redis.command({"EXISTS", "marzipan:subreddit:aww"}) == "1";
  }
  EXPECT_TRUE(stored);
  EXPECT_FALSE(world.bot().wait(0ms)) << "the bot ended";
  // One line for every failure within a minute.
  const std::string output = world.bot().standard_error();
  const std::string line = "[WARNING] shared cache: ";
  const auto first_line = output.find(line);
  EXPECT_NE(first_line, std::string::npos);
  EXPECT_EQ(output.find(line, first_line + 1), std::string::npos) << output;
}

TEST_F(Fleet, ARedisThatNeverAnswersLeavesEveryLookupAnswered) {
  const SilentListener silent;
  const std::string url = "redis://127.0.0.1:" + std::to_string(silent.port());
  FakeWorld& world = add_world();
  world.set_bot_settings({{"MARZIPAN_CACHE_URL", url}, {"NO_PROXY", "127.0.0.1"}});
  ASSERT_TRUE(world.start_and_wait_running());
  // Well within a request's time limit: each Redis command gives up after a quarter second.
  for (const char* word : {"m.aww", "m.awwnime", "m.aww"})
    EXPECT_THAT(world.ask(word, "500", 5s), Optional(::testing::Ne(not_found))) << word;
}

// Replies no command of the bot's can get: each is that command's failure, so every lookup is
// fetched at once, never taken for an absent entry or a lock held by another process.
TEST_F(Fleet, ARedisAnsweringNonsenseLeavesEveryLookupFetchedAtOnce) {
  struct Case {
    const char* name;
    std::string reply;  // to every command
  };
  for (const Case& c : {Case{"nested arrays past the bounds", nested_statuses(1024)},
                        Case{"an array where a string belongs", "*1\r\n$2\r\nOK\r\n"},
                        Case{"an integer", ":0\r\n"}}) {
    SCOPED_TRACE(c.name);
    worlds.clear();
    FakeRedis fake([&](const std::vector<std::string>&) { return c.reply; });
    FakeWorld& world = add_world();
    world.set_bot_settings(
        {{"MARZIPAN_CACHE_URL", "redis://127.0.0.1:" + std::to_string(fake.port())},
         {"NO_PROXY", "127.0.0.1"}});
    ASSERT_TRUE(world.start_and_wait_running());
    const std::size_t before = reddit().requests_to(web_host, listing_target("aww"));
    for (int i = 0; i < 2; ++i)
      EXPECT_THAT(world.ask("m.aww", "500", 5s),
                  Optional(AnyOfArray(FakeWorld::subreddit_links())));
    EXPECT_EQ(reddit().requests_to(web_host, listing_target("aww")), before + 2);
    EXPECT_FALSE(world.bot().wait(0ms)) << "the bot ended";
  }
}

// A stop while the word's fetch is under way: the other processes need not wait out its lock.
TEST_F(Fleet, AStopReleasesTheLocksTheProcessHolds) {
  for (const bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "a graceful stop" : "a plain stop");
    worlds.clear();
    redis.command({"FLUSHALL"});
    FakeWorld& world = add_world();
    if (graceful)
      world.set_bot_settings({{"MARZIPAN_CACHE_URL", "redis://" + redis_host + ":6379"},
                              {"MARZIPAN_STATE_DIR", (world.directory() / "state").string()},
                              {"MARZIPAN_STOP_GRACE", "1s"}});
    FakeReply slow = fixture_listing();
    slow.stall_body = 30s;
    reddit().serve_listing("aww", slow);
    ASSERT_TRUE(world.start_and_wait_running());
    ASSERT_TRUE(wait_until_catching(world.bot().pid(), SIGTERM));
    ASSERT_TRUE(world.say("m.aww"));
    const std::string lock = "marzipan:lock:subreddit:aww";
    bool locked = false;
    for (int i = 0; i < 1000 && !locked; ++i) {
      locked = redis.command({"EXISTS", lock}) == "1";
      if (!locked) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(locked);
    world.bot().send_signal(SIGTERM);
    const auto status = world.bot().wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(redis.command({"EXISTS", lock}), "0");
  }
}

// Reddit asks for two seconds without a window reset: the fleet's hold is two seconds, not ten
// minutes.
TEST_F(Fleet, ARetryAfterHoldsTheFleetAsLongAsItAsks) {
  FakeWorld& first = add_world();
  FakeWorld& second = add_world();
  reddit().accept_app("fleet-app", "fleet-secret");
  reddit().set_rate_limit(1000, "");  // no X-Ratelimit-Reset
  FakeReply too_many = json_error_page(429);
  too_many.headers.emplace_back("Retry-After", "2");
  reddit().serve_oauth_listing("aww", too_many);
  reddit().serve_oauth_listing("cats", fixture_listing());
  for (FakeWorld* world : {&first, &second}) {
    world->write_file("auth.json", app_credentials());
    ASSERT_TRUE(world->start_and_wait_running());
  }
  ASSERT_TRUE(first.ask("m.aww"));
  const auto hold = redis.command({"PTTL", "marzipan:reddit:hold"});
  ASSERT_TRUE(hold);
  EXPECT_LE(std::stoll(*hold), 2000);
  EXPECT_THAT(second.ask("m.cats"), Optional(not_found));
  EXPECT_EQ(reddit().requests_to(oauth_host, oauth_listing_target("cats")), 0u);
  std::optional<std::string> answer = not_found;
  for (int i = 0; i < 100 && answer == not_found; ++i) {
    std::this_thread::sleep_for(100ms);  // the hold is a time to wait out
    answer = second.ask("m.cats");
  }
  EXPECT_THAT(answer, Optional(AnyOfArray(FakeWorld::subreddit_links())));
  EXPECT_EQ(reddit().requests_to(oauth_host, oauth_listing_target("cats")), 1u);
}

// One process learns that a subreddit is adult; another, which never fetched its listing, draws
// from its feed: the fleet's memory makes those pictures restricted there too.
TEST_F(Fleet, ASubredditKnownAdultByOneProcessIsKnownByAll) {
  FakeWorld& first = add_world({{"MARZIPAN_CACHE_PREFIX", "fleet-8:"}});
  FakeWorld& second = add_world({{"MARZIPAN_CACHE_PREFIX", "fleet-8:"}});
  ASSERT_TRUE(first.start_and_wait_running());
  ASSERT_TRUE(second.start_and_wait_running());
  const std::string adult =
      R"({"kind":"t3","data":{"post_hint":"image","over_18":true,"url":"https://i.redd.it/a.jpg"}})";
  reddit().serve_listing("nightly", FakeReply{.body = R"({"kind":"Listing","data":{"dist":1,)"
                                                      R"("children":[)" +
                                                      adult + "]}}"});
  EXPECT_THAT(first.ask("m.nightly"), Optional(not_found));  // an ordinary channel
  EXPECT_TRUE(redis.command({"ZSCORE", "fleet-8:adult-subreddits", "nightly"}));

  // The listing is gone and Reddit now refuses logged-out listings: the feed answers, and its
  // pictures carry no mark of their own.
  redis.command({"DEL", "fleet-8:subreddit:nightly"});
  reddit().block_logged_out(true);
  reddit().serve_feed("nightly", FakeReply{.body = read_fixture("reddit-feed-aww.xml")});
  for (FakeWorld* world : {&second, &first}) {
    for (int i = 0; i < 3; ++i) EXPECT_THAT(world->ask("m.nightly"), Optional(not_found));
  }
  EXPECT_EQ(reddit().requests_to(web_host, feed_target("nightly")), 1u);
}

// A fleet of both routes: what the logged-out route stored escaped is decoded by the app's
// processes, and what the app's route stored raw is never decoded by the logged-out ones.
TEST_F(Fleet, EachStoredListingIsDecodedAsItsRouteNeeds) {
  FakeWorld& logged_out = add_world({{"MARZIPAN_CACHE_PREFIX", "fleet-9:"}});
  FakeWorld& app = add_world({{"MARZIPAN_CACHE_PREFIX", "fleet-9:"}});
  app.write_file("auth.json", app_credentials());
  reddit().accept_app("fleet-app", "fleet-secret");
  ASSERT_TRUE(logged_out.start_and_wait_running());
  ASSERT_TRUE(app.start_and_wait_running());
  const auto one_link = [](const std::string& url) {
    return FakeReply{.body = R"({"kind":"Listing","data":{"dist":1,"children":[{"kind":"t3",)"
                             R"("data":{"post_hint":"link","over_18":false,"url":")" +
                             url + R"("}}]}})"};
  };
  const std::string query = "https://example.org/a?b=1&c=2";
  reddit().serve_listing("first", one_link("https://example.org/a?b=1&amp;c=2"));
  reddit().serve_oauth_listing("first", one_link(query));
  const std::string literal = "https://example.org/q?text=&amp;";  // as the poster wrote it
  reddit().serve_listing("second", one_link("https://example.org/q?text=&amp;amp;"));
  reddit().serve_oauth_listing("second", one_link(literal));

  EXPECT_THAT(logged_out.ask("m.first"), Optional(query));
  EXPECT_THAT(app.ask("m.first"), Optional(query));
  EXPECT_THAT(app.ask("m.second"), Optional(literal));
  EXPECT_THAT(logged_out.ask("m.second"), Optional(literal));
  // Each word was fetched once, by the process that asked first.
  EXPECT_EQ(reddit().requests_to(oauth_host, oauth_listing_target("first")), 0u);
  EXPECT_EQ(reddit().requests_to(web_host, listing_target("second")), 0u);
}

}  // namespace
}  // namespace marzipan::testing
