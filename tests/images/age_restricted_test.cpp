// Age-restricted pictures in the draws: a post marked over_18 (an image marked nsfw, a feed post
// of a subreddit known to be adult) qualifies only when the channel admits it, and the channel is
// asked only when a draw comes upon one.
#include "images/age_restricted.hpp"

#include <gmock/gmock.h>

#include <boost/json.hpp>
#include <filesystem>

#include "images/subreddit.hpp"
#include "images_fixture.hpp"
#include "support/paths.hpp"
#include "support/test_loop.hpp"

namespace marzipan::testing {
namespace {

using ::testing::AnyOf;
using ::testing::Each;
using ::testing::Eq;

const std::string adult = "https://i.redd.it/adult.jpg";
const std::string safe = "https://i.redd.it/safe.jpg";

// A listing of image posts, each restricted or not.
std::string pictures(const std::vector<std::pair<std::string, bool>>& posts) {
  std::string children;
  for (const auto& [url, restricted] : posts) {
    if (!children.empty()) children += ",";
    children += R"({"kind":"t3","data":{"post_hint":"image","url":")" + url + R"(","over_18":)" +
                (restricted ? "true" : "false") + "}}";
  }
  return R"({"kind":"Listing","data":{"dist":)" + std::to_string(posts.size()) +
         R"(,"children":[)" + children + "]}}";
}

images::Drawn draw(util::random::Source& source, const util::json::Document& listing,
                   images::Restricted restricted) {
  images::DrawState state;
  return images::draw_subreddit_image(source, listing, restricted, state, {});
}

TEST(RestrictedDraws, StopToAskTakeOrPassOver) {
  using images::Restricted;
  util::random::Source source;
  const auto only_adult = util::json::parse(pictures({{adult, true}}));
  const auto a = draw(source, only_adult, Restricted::ask);
  EXPECT_EQ(a.held_for_channel, adult);  // the very picture, should the channel admit it
  EXPECT_EQ(a.link, "");
  EXPECT_EQ(draw(source, only_adult, Restricted::admitted).link, adult);
  images::DrawState state;
  const auto withheld =
      images::draw_subreddit_image(source, only_adult, Restricted::withheld, state, {});
  EXPECT_EQ(withheld.link, "");
  EXPECT_EQ(state.draws_made, 1);
  EXPECT_EQ(state.passed_over.size(), 1u);
  // A mixed listing withheld answers its safe posts only; like any post that does not qualify, a
  // restricted one can make a draw miss.
  const auto mixed = util::json::parse(pictures({{adult, true}, {safe, false}, {adult, true}}));
  std::vector<std::string> answers;
  for (int i = 0; i < 50; ++i) answers.push_back(images::pick_subreddit_image(source, mixed));
  EXPECT_THAT(answers, Each(AnyOf(Eq(safe), Eq(""))));
  EXPECT_THAT(answers, ::testing::Contains(safe));
}

// Marks fail closed: anything but absent, null or false restricts, and a crosspost is as
// restricted as the post it shares.
struct Mark {
  const char* name;
  std::string members;  // of the post, after its url and hint
  bool restricted;
};

void PrintTo(const Mark& c, std::ostream* out) { *out << c.name; }

class Marks : public ::testing::TestWithParam<Mark> {};

TEST_P(Marks, RestrictOrNot) {
  util::random::Source source;
  const auto listing =
      util::json::parse(R"({"data":{"dist":1,"children":[{"data":{"post_hint":"image","url":")" +
                        safe + R"(")" + GetParam().members + "}}]}}");
  EXPECT_EQ(images::pick_subreddit_image(source, listing), GetParam().restricted ? "" : safe);
  EXPECT_EQ(draw(source, listing, images::Restricted::ask).held_for_channel.has_value(),
            GetParam().restricted);
}

INSTANTIATE_TEST_SUITE_P(
    Posts, Marks,
    ::testing::Values(
        Mark{"True", R"(,"over_18":true)", true}, Mark{"False", R"(,"over_18":false)", false},
        Mark{"Absent", "", false}, Mark{"Null", R"(,"over_18":null)", false},
        Mark{"TrueAsText", R"(,"over_18":"true")", true}, Mark{"One", R"(,"over_18":1)", true},
        Mark{"CrosspostOfAnAdultPost",
             R"(,"over_18":false,"crosspost_parent_list":[{"over_18":true}])", true},
        Mark{"CrosspostOfAnOrdinaryPost",
             R"(,"over_18":false,"crosspost_parent_list":[{"over_18":false}])", false},
        Mark{"AdultParentAfterAnOrdinaryOne",
             R"(,"over_18":false,"crosspost_parent_list":[{"over_18":false},{"over_18":1}])",
             true}),
    [](const auto& named) { return std::string(named.param.name); });

// The channel's answer, and how often it was asked.
struct Channel {
  bool admits = false;
  int asked = 0;
};

util::loop::Task<bool> answer(bool admits) { co_return admits; }

images::AdmitsRestricted asking(const std::shared_ptr<Channel>& channel) {
  return [channel] {
    ++channel->asked;
    return answer(channel->admits);
  };
}

class InChannels : public ImagesTest {
 protected:
  std::string ask_in(const std::string& word, const std::shared_ptr<Channel>& channel) const {
    auto answer = boost::asio::co_spawn(
        testing::test_loop(), lookup().get_image(word, asking(channel)), boost::asio::use_future);
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "<none>";
    return answer.get();
  }
  bool known_adult(const std::string& sub) const {
    return testing::run(known_adult_now(state(), sub));
  }
  // On the loop, where the lookup's state is touched.
  static util::loop::Task<bool> known_adult_now(std::shared_ptr<images::Images::State> images,
                                                std::string sub) {
    co_return images->adult.known(sub, std::chrono::steady_clock::now());
  }
};

TEST_F(InChannels, TheChannelIsAskedOnlyWhenARestrictedPictureIsDrawn) {
  fake.serve_listing("ordinary", reply_with(pictures({{safe, false}})));
  fake.serve_listing("adult", reply_with(pictures({{adult, true}})));
  fake.serve_listing("mixed", reply_with(pictures({{adult, true}, {safe, false}})));
  auto ordinary = std::make_shared<Channel>();
  EXPECT_EQ(ask_in("ordinary", ordinary), safe);
  EXPECT_EQ(ask_in("adult", ordinary), "");
  EXPECT_EQ(ordinary->asked, 1);
  auto marked = std::make_shared<Channel>(Channel{true});
  EXPECT_EQ(ask_in("adult", marked), adult);
  EXPECT_EQ(ask_in("ordinary", marked), safe);
  EXPECT_EQ(marked->asked, 1);
  std::vector<std::string> answers;
  for (int i = 0; i < 20; ++i) answers.push_back(ask_in("mixed", ordinary));
  EXPECT_THAT(answers, Each(AnyOf(Eq(safe), Eq(""))));
  EXPECT_THAT(answers, ::testing::Contains(safe));
  EXPECT_LE(ordinary->asked, 21);  // at most once for each lookup

  // Gallery images marked nsfw, the same way.
  config.redditbooru_sources = {"moe"};
  restart();  // with the new source list
  fake.serve_images("moe", reply_with(R"([{"cdnUrl":")" + adult + R"(","nsfw":true},{"cdnUrl":")" +
                                      safe + R"(","nsfw":false}])"));
  answers.clear();
  for (int i = 0; i < 20; ++i) answers.push_back(ask_in("moe", ordinary));
  EXPECT_THAT(answers, Each(AnyOf(Eq(safe), Eq(""))));
  EXPECT_THAT(answers, ::testing::Contains(safe));
  std::vector<std::string> admitted;
  for (int i = 0; i < 20; ++i) admitted.push_back(ask_in("moe", marked));
  EXPECT_THAT(admitted, Each(AnyOf(Eq(adult), Eq(safe))));
  EXPECT_THAT(admitted, ::testing::Contains(adult));
}

TEST_F(InChannels, AFeedOfASubredditKnownToBeAdultCountsAsRestricted) {
  // Its listing held a restricted post; later Reddit refuses the listing and the feed answers.
  fake.serve_listing("nightly", reply_with(pictures({{adult, true}, {safe, false}})));
  auto ordinary = std::make_shared<Channel>();
  EXPECT_THAT(ask_in("nightly", ordinary), AnyOf(Eq(safe), Eq("")));
  EXPECT_TRUE(known_adult("nightly"));
  std::filesystem::remove(entry("nightly"));
  fake.block_logged_out(true);
  fake.serve_feed("nightly", reply_with(read_fixture("reddit-feed-aww.xml")));
  EXPECT_EQ(ask_in("nightly", ordinary), "");
  auto marked = std::make_shared<Channel>(Channel{true});
  std::vector<std::string> answers;
  for (int i = 0; i < 10; ++i) answers.push_back(ask_in("nightly", marked));
  EXPECT_THAT(answers, ::testing::Contains(::testing::StartsWith("https://i.")));
  // The stored feed carries no mark: what the process knows when it draws decides.
  EXPECT_THAT(read_entry("nightly"), ::testing::Not(::testing::HasSubstr("over_18")));
  restart();  // a process that has not seen it adult
  EXPECT_THAT(ask_in("nightly", ordinary), ::testing::StartsWith("https://i."));

  // A subreddit never seen adult: its feed pictures count as unrestricted.
  fake.serve_feed("daytime", reply_with(read_fixture("reddit-feed-aww.xml")));
  EXPECT_FALSE(known_adult("daytime"));
  EXPECT_THAT(ask_in("daytime", ordinary), ::testing::StartsWith("https://i."));
}

TEST_F(InChannels, RedditsAgeGateMakesTheSubredditKnownToBeAdult) {
  fake.block_logged_out(true);
  const std::string gate = "/over18?dest=https%3A%2F%2Fwww.reddit.com%2Fr%2Fgated%2F.rss";
  FakeReply to_gate;
  to_gate.status = 302;
  to_gate.headers = {{"Location", "https://www.reddit.com" + gate}};
  fake.serve_feed("gated", to_gate);
  fake.serve(std::string(web_host), gate, html_error_page(200));
  auto ordinary = std::make_shared<Channel>();
  EXPECT_EQ(ask_in("gated", ordinary), "");
  EXPECT_EQ(fake.requests_to(web_host, gate), 1u);
  EXPECT_TRUE(known_adult("gated"));
  // Once the feed answers, its pictures are restricted.
  std::filesystem::remove(entry("gated"));
  fake.serve_feed("gated", reply_with(read_fixture("reddit-feed-aww.xml")));
  EXPECT_EQ(ask_in("gated", ordinary), "");
}

TEST(AgeGate, IsTheOver18Page) {
  EXPECT_TRUE(images::is_age_gate("/over18?dest=x"));
  EXPECT_TRUE(images::is_age_gate("/over18"));
  EXPECT_FALSE(images::is_age_gate("/over180"));
  EXPECT_FALSE(images::is_age_gate("/r/over18/.rss"));
}

}  // namespace
}  // namespace marzipan::testing
