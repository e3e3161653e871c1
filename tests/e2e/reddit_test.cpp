// The shipped binary against Reddit as it answers today, reached only through
// HTTPS_PROXY: with an app's credentials through the API, without them through
// the feed of a blocked subreddit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "support/fake_world.hpp"
#include "support/paths.hpp"
#include "util/defaults.hpp"

namespace marzipan::testing {
namespace {

using ::testing::AnyOf;
using ::testing::AnyOfArray;
using ::testing::Eq;
using ::testing::Optional;

class RedditWorld : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "bot " << world.bot().transcript();
  }
  FakeWorld world;
};

TEST_F(RedditWorld, WithCredentialsThePictureComesFromTheApi) {
  boost::json::object credentials;
  credentials["discord"] = world_token;
  credentials["imgur"] = "imgur-unused";
  credentials["wolfram"] = "wolfram-unused";
  credentials["reddit_client_id"] = "e2e-app";
  credentials["reddit_client_secret"] = "e2e-secret";
  credentials["reddit_username"] = "marzipan_dev";
  world.write_file("auth.json", boost::json::serialize(boost::json::array{credentials}));
  world.reddit.accept_app("e2e-app", "e2e-secret");
  // Every line written, so that none of them is shown to carry the secret.
  world.set_bot_settings({{"MARZIPAN_LOG_LEVEL", "info"}});
  world.reddit.block_logged_out(true);
  world.reddit.serve_oauth_listing(world_subreddit,
                                   FakeReply{.body = read_fixture("reddit-listing-100.json")});
  ASSERT_TRUE(world.start_and_wait_running());

  EXPECT_THAT(world.ask("m.aww"), Optional(AnyOfArray(FakeWorld::subreddit_links())));
  EXPECT_THAT(world.ask("m.aww"), Optional(AnyOfArray(FakeWorld::subreddit_links())));
  EXPECT_EQ(world.reddit.requests_to(web_host, token_target), 1u);
  EXPECT_EQ(world.reddit.requests_to(oauth_host, oauth_listing_target("aww")), 1u);
  EXPECT_EQ(world.reddit.requests_to(web_host, listing_target("aww")), 0u);
  for (const auto& request : world.reddit.requests()) {
    if (request.host != oauth_host) continue;
    EXPECT_EQ(request.header("Authorization"), "bearer fake-token-1");
    EXPECT_EQ(request.header("User-Agent"),
              "linux:marzipan:" + std::string(util::defaults::version) + " (by /u/marzipan_dev)");
  }
  EXPECT_EQ(world.bot().standard_output().find("e2e-secret"), std::string::npos);
  EXPECT_EQ(world.bot().standard_error().find("e2e-secret"), std::string::npos);
}

TEST_F(RedditWorld, WithoutCredentialsABlockedListingFallsBackToTheFeed) {
  world.reddit.block_logged_out(true);
  world.reddit.serve_feed(world_subreddit,
                          FakeReply{.body = read_fixture("reddit-feed-aww.xml"),
                                    .content_type = "application/atom+xml; charset=UTF-8"});
  ASSERT_TRUE(world.start_and_wait_running());

  // The feed holds two pictures in five posts, so five random draws miss both about one time in
  // thirteen: asked again (from the cache now) until one comes, at most ten times.
  std::optional<std::string> answer;
  for (int i = 0; i < 10 && (!answer || *answer == "I couldn't find that, sauce?"); ++i)
    answer = world.ask("m.aww");
  EXPECT_THAT(answer, Optional(AnyOf(Eq("https://i.redd.it/sunny7cat.jpeg"),
                                     Eq("https://i.imgur.com/Pup2snow.jpg?w=640&s=9f"))));
  EXPECT_EQ(world.reddit.requests_to(web_host, listing_target("aww")), 1u);
  EXPECT_EQ(world.reddit.requests_to(web_host, feed_target("aww")), 1u);
  EXPECT_EQ(world.reddit.requests_to(web_host, token_target), 0u);
}

}  // namespace
}  // namespace marzipan::testing
