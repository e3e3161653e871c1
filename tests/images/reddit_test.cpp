// The subreddit source in the world as Reddit runs it: the API with an app's
// bearer token and rate limits, and, logged out, the Atom feed when the listing
// is blocked.
#include <gmock/gmock.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "images/defaults.hpp"
#include "images/reddit_feed.hpp"
#include "images/reddit_oauth.hpp"
#include "images_fixture.hpp"
#include "support/paths.hpp"
#include "util/defaults.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;

const std::string cat = "https://i.redd.it/sunny7cat.jpeg";
const std::string puppy = "https://i.imgur.com/Pup2snow.jpg?w=640&s=9f";  // &amp; decoded

std::string one_image(const std::string& url) { return listing("1", {{"image", "", url}}); }
std::string picture_of(const std::string& word) { return "https://i.redd.it/" + word + ".jpg"; }

class RedditApi : public ImagesTest {
 protected:
  RedditApi() {
    config.reddit = images::RedditApp{"my-id", "my-secret", "tester"};
    fake.accept_app("my-id", "my-secret");
  }

  std::vector<RecordedRequest> requests_on(std::string_view host) const {
    std::vector<RecordedRequest> found;
    for (auto& request : fake.requests())
      if (request.host == host) found.push_back(request);
    return found;
  }
  std::size_t token_requests() const { return fake.requests_to(web_host, token_target); }
};

TEST_F(RedditApi, ABurstOfTwentyWordsSharesOneTokenFetch) {
  fake.stall_tokens(300ms);  // every request of the burst is waiting before the token comes
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 20; ++i) {
    const std::string word = "word" + std::to_string(i);
    fake.serve_oauth_listing(word, reply_with(one_image(picture_of(word))));
    answers.push_back(start_request(word));
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(answers[i].wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answers[i].get(), picture_of("word" + std::to_string(i)));
  }
  EXPECT_EQ(read_entry("word7"), one_image(picture_of("word7")));

  const auto token = requests_on(web_host);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].method, "POST");
  EXPECT_EQ(token[0].target, token_target);
  EXPECT_EQ(token[0].header("Authorization"), "Basic bXktaWQ6bXktc2VjcmV0");
  EXPECT_EQ(token[0].body, "grant_type=client_credentials");
  const std::string agent =
      "linux:marzipan:" + std::string(util::defaults::version) + " (by /u/tester)";
  EXPECT_EQ(token[0].header("User-Agent"), agent);
  const auto listings = requests_on(oauth_host);
  ASSERT_EQ(listings.size(), 20u);
  for (const auto& request : listings) {
    EXPECT_EQ(request.header("Authorization"), "bearer fake-token-1");
    EXPECT_EQ(request.header("User-Agent"), agent);
  }
}

TEST_F(RedditApi, TheWordIsOneSegmentAndTheUserAgentNeedsNoUsername) {
  config.reddit->username.clear();
  fake.serve_oauth_listing("a%3Fb", reply_with(one_image(puppy)));
  EXPECT_EQ(ask("a?b"), puppy);
  fake.serve_oauth_listing("caf%C3%A9", reply_with(one_image(cat)));
  EXPECT_EQ(ask("caf\xC3\xA9"), cat);
  const auto listings = requests_on(oauth_host);
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[1].target, oauth_listing_target("caf%C3%A9"));
  EXPECT_EQ(listings[1].header("User-Agent"),
            "linux:marzipan:" + std::string(util::defaults::version));
}

TEST_F(RedditApi, ARefusedTokenIsRenewedAndTheListingAskedAgainOnce) {
  fake.serve_oauth_listing("aww", reply_with(one_image(cat)));
  fake.serve_oauth_listing("cats", reply_with(one_image(puppy)));
  EXPECT_EQ(ask("aww"), cat);
  fake.expire_tokens();
  EXPECT_EQ(ask("cats"), puppy);
  EXPECT_EQ(token_requests(), 2u);
  const auto listings = requests_on(oauth_host);
  ASSERT_EQ(listings.size(), 3u);
  EXPECT_EQ(listings[1].header("Authorization"), "bearer fake-token-1");
  EXPECT_EQ(listings[2].header("Authorization"), "bearer fake-token-2");
}

TEST_F(RedditApi, A401AfterTheRenewalGivesNothingAndStoresNothing) {
  fake.serve_oauth_listing("aww", json_error_page(401));
  EXPECT_EQ(ask("aww"), "");
  EXPECT_EQ(fake.requests_to(oauth_host, oauth_listing_target("aww")), 2u);
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(RedditApi, ATokenAboutToExpireIsReplacedBeforeUse) {
  fake.accept_app("my-id", "my-secret",
                  1s);  // within the refresh margin from the start
  fake.serve_oauth_listing("aww", reply_with(one_image(cat)));
  fake.serve_oauth_listing("cats", reply_with(one_image(puppy)));
  EXPECT_EQ(ask("aww"), cat);
  EXPECT_EQ(ask("cats"), puppy);
  EXPECT_EQ(token_requests(), 2u);
  const auto listings = requests_on(oauth_host);
  ASSERT_EQ(listings.size(), 2u);  // never refused: no retry
  EXPECT_EQ(listings[1].header("Authorization"), "bearer fake-token-2");
}

TEST_F(RedditApi, RefusedCredentialsGiveNothingWithALineAndAreNotAskedAgainAtOnce) {
  fake.refuse_tokens(true);
  fake.serve_oauth_listing("aww", reply_with(one_image(cat)));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ask("aww"), "");
  EXPECT_EQ(ask("aww"), "");
  EXPECT_EQ(token_requests(), 1u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::EndsWith(" [ERROR] reddit: getting a token failed: the token "
                                       "endpoint answered with status 401\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(fake.requests_to(oauth_host, oauth_listing_target("aww")), 0u);
  EXPECT_TRUE(cache_files().empty());
}

struct RateWindow {
  const char* name;
  std::string reset;
  bool blocked;
};

void PrintTo(const RateWindow& c, std::ostream* out) { *out << c.name; }

class RateLimited : public RedditApi, public ::testing::WithParamInterface<RateWindow> {};

TEST_P(RateLimited, NoRequestGoesUntilTheReset) {
  fake.set_rate_limit(1, GetParam().reset);
  fake.serve_oauth_listing("aww", reply_with(one_image(cat)));
  fake.serve_oauth_listing("cats", reply_with(one_image(puppy)));
  EXPECT_EQ(ask("aww"), cat);  // the last request of the window
  EXPECT_EQ(ask("cats"), GetParam().blocked ? "" : puppy);
  EXPECT_EQ(fake.requests_to(oauth_host, oauth_listing_target("cats")),
            GetParam().blocked ? 0u : 1u);
  EXPECT_EQ(cache_files().size(), GetParam().blocked ? 1u : 2u);
  EXPECT_EQ(ask("aww"), cat);  // a fresh entry needs no request
  EXPECT_EQ(token_requests(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Windows, RateLimited,
                         ::testing::Values(RateWindow{"TenMinutesLeft", "600", true},
                                           RateWindow{"AlreadyReset", "0", false}),
                         [](const auto& named) { return std::string(named.param.name); });

// Reddit asks for two seconds: the hold lasts that long, not the ten-minute default.
TEST_F(RedditApi, A429WithRetryAfterHoldsAsLongAsItAsks) {
  fake.set_rate_limit(1000, "");  // no X-Ratelimit-Reset
  FakeReply too_many = json_error_page(429);
  too_many.headers.emplace_back("Retry-After", "2");
  fake.serve_in_turn(std::string(oauth_host), oauth_listing_target("aww"),
                     {too_many, reply_with(one_image(cat))});
  const auto refused = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("aww"), "");
  EXPECT_EQ(ask("aww"), "");  // held: not asked
  EXPECT_EQ(fake.requests_to(oauth_host, oauth_listing_target("aww")), 1u);
  std::string answer;
  for (int i = 0; i < 300 && answer != cat; ++i) {
    std::this_thread::sleep_for(100ms);  // the hold is a time to wait out
    answer = ask("aww");
  }
  EXPECT_EQ(answer, cat);
  EXPECT_GE(std::chrono::steady_clock::now() - refused, 1s);
  EXPECT_EQ(fake.requests_to(oauth_host, oauth_listing_target("aww")), 2u);
}

struct Refusal {
  const char* name;
  FakeReply reply;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class NotOk : public RedditApi, public ::testing::WithParamInterface<Refusal> {};

TEST_P(NotOk, AnswersNothingAndIsAskedAgainNextTime) {
  fake.serve_oauth_listing("aww", GetParam().reply);
  EXPECT_EQ(ask("aww"), "");
  EXPECT_EQ(ask("aww"), "");
  EXPECT_EQ(fake.requests_to(oauth_host, oauth_listing_target("aww")), 2u);
  EXPECT_TRUE(cache_files().empty());
}

FakeReply redirected() {
  FakeReply reply = reply_with(one_image(cat));
  reply.redirects = 1;  // the token never follows a redirect
  return reply;
}

INSTANTIATE_TEST_SUITE_P(Answers, NotOk,
                         ::testing::Values(Refusal{"Forbidden", json_error_page(403)},
                                           Refusal{"NotFound", json_error_page(404)},
                                           Refusal{"ServerError", html_error_page(500)},
                                           Refusal{"Redirect", redirected()}),
                         [](const auto& named) { return std::string(named.param.name); });

// Logged out.

std::vector<std::pair<std::string, std::string>> posts_of(const std::string& listing_body) {
  std::vector<std::pair<std::string, std::string>> posts;
  const auto document = boost::json::parse(listing_body);
  for (const auto& child : document.at("data").at("children").as_array()) {
    const auto& data = child.at("data").as_object();
    EXPECT_FALSE(data.contains("post_hint"));
    posts.emplace_back(data.at("url").as_string(), data.at("domain").as_string());
  }
  EXPECT_EQ(document.at("data").at("dist").to_number<std::size_t>(), posts.size());
  return posts;
}

TEST_F(ImagesTest, ABlockedListingFallsBackToTheFeedAndItsListingIsStored) {
  fake.block_logged_out(true);
  fake.serve_feed("aww", reply_with(read_fixture("reddit-feed-aww.xml")));
  // Two of the feed's five posts are pictures, so a lookup's five draws can all miss (about one
  // in thirteen): each answer is one of the two or nothing, and some answer is a picture.
  std::vector<std::string> answers = {ask("aww")};
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, listing_target("aww"));
  EXPECT_EQ(requests[1].target, feed_target("aww"));
  for (const auto& request : requests) EXPECT_EQ(request.header("User-Agent"), "Marzipan");
  // Stored as the logged-out listing is, with Reddit's legacy escaping; answered decoded.
  EXPECT_THAT(
      posts_of(read_entry("aww")),
      ElementsAre(
          std::pair{cat, "i.redd.it"}, std::pair{images::legacy_escaped(puppy), "i.imgur.com"},
          std::pair{"https://www.reddit.com/r/aww/comments/1k0a03/weekly_thread/",
                    "www.reddit.com"},
          std::pair{"https://www.youtube.com/watch?v=otters", "www.youtube.com"},
          std::pair{"https://www.reddit.com/r/aww/comments/1k0a05/no_anchor/", "www.reddit.com"}));
  for (int i = 0; i < 5; ++i) answers.push_back(ask("aww"));
  EXPECT_EQ(fake.request_count(), 2u);  // the repeats came from cache/
  EXPECT_THAT(answers, ::testing::Each(AnyOf(Eq(cat), Eq(puppy), Eq(""))));
  EXPECT_THAT(answers, ::testing::Contains(AnyOf(Eq(cat), Eq(puppy))));
}

TEST_F(ImagesTest, AFeedWithoutPicturesAnswersNothing) {
  fake.block_logged_out(true);
  fake.serve_feed("aww", reply_with(R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry>)"
                                    R"(<link href="https://www.reddit.com/r/aww/comments/1/a/"/>)"
                                    R"(<content type="html">&lt;p&gt;words&lt;/p&gt;</content>)"
                                    R"(</entry></feed>)"));
  EXPECT_EQ(ask("aww"), "");
  EXPECT_EQ(posts_of(read_entry("aww")).size(), 1u);
}

class FeedFailures : public ImagesTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FeedFailures, LeaveTheFirstAnswerStored) {
  fake.block_logged_out(true);
  fake.serve_feed("aww", GetParam().reply);
  EXPECT_EQ(ask("aww"), "");
  EXPECT_EQ(fake.requests_to(web_host, feed_target("aww")), 1u);
  EXPECT_EQ(read_entry("aww"), blocked_page().body);
}

INSTANTIATE_TEST_SUITE_P(Feeds, FeedFailures,
                         ::testing::Values(Refusal{"NotFound", json_error_page(404)},
                                           Refusal{"BlockedToo", blocked_page()},
                                           Refusal{"NoAtomFeed",
                                                   reply_with("<rss><channel></channel></rss>")},
                                           Refusal{"NotXml", reply_with("<feed><entry>")}),
                         [](const auto& named) { return std::string(named.param.name); });

struct Anchor {
  const char* name;
  std::string html;
  std::optional<std::string> link;
};

void PrintTo(const Anchor& c, std::ostream* out) { *out << c.name; }

class LinkAnchors : public ::testing::TestWithParam<Anchor> {};

TEST_P(LinkAnchors, AreFoundByTheirText) {
  EXPECT_EQ(images::link_anchor(GetParam().html), GetParam().link);
}

INSTANTIATE_TEST_SUITE_P(
    Html, LinkAnchors,
    ::testing::Values(
        Anchor{"Plain", R"(<a href="https://i.redd.it/x.png">[link]</a>)",
               "https://i.redd.it/x.png"},
        Anchor{"AfterOtherAnchors",
               R"(<a href="https://a/">[comments]</a><a class="l" href='https://b/'> [link] </a>)",
               "https://b/"},
        Anchor{"Unquoted", "<A href=https://c/>[link]</A>", "https://c/"},
        Anchor{"ReferencesDecoded", R"(<a href="https://d/?a=1&amp;b=&quot;2&#39;">[link]</a>)",
               "https://d/?a=1&b=\"2'"},
        Anchor{"OtherAttributeNamedLikeIt", R"(<a data-href="https://e/">[link]</a>)",
               std::nullopt},
        Anchor{"OtherText", R"(<a href="https://f/">[comments]</a>)", std::nullopt},
        Anchor{"TextOutsideAnAnchor", "<p>[link]</p>", std::nullopt},
        Anchor{"Unclosed", R"(<a href="https://g/">[link])", std::nullopt},
        Anchor{"NoTagEnd", R"(<a href="https://h/")", std::nullopt}),
    [](const auto& named) { return std::string(named.param.name); });

TEST(FeedListing, IsBoundedAndOnlyForAtomFeeds) {
  std::string many = "<feed>";
  for (int i = 0; i < 150; ++i)
    many += R"(<entry><link href="https://i.redd.it/)" + std::to_string(i) + R"(.png"/></entry>)";
  many += "</feed>";
  const auto listing_body = images::listing_from_feed(many);
  ASSERT_TRUE(listing_body);
  const auto posts = posts_of(*listing_body);
  ASSERT_EQ(posts.size(), images::defaults::reddit_feed_entry_limit);
  EXPECT_EQ(posts[0],
            (std::pair<std::string, std::string>{"https://i.redd.it/0.png", "i.redd.it"}));

  EXPECT_FALSE(images::listing_from_feed(""));
  EXPECT_FALSE(images::listing_from_feed(R"({"data":{"children":[]}})"));
  // An entity declared in a DOCTYPE is never expanded.
  const auto laughs =
      images::listing_from_feed(R"(<!DOCTYPE feed [<!ENTITY a "https://i.redd.it/a.png">]>)"
                                R"(<feed><entry><link href="&a;"/></entry></feed>)");
  ASSERT_TRUE(laughs);
  EXPECT_TRUE(posts_of(*laughs).empty());
  // Links that are no http(s) address, or would break a reply, make no post.
  const auto odd = images::listing_from_feed(
      R"(<feed><entry><link href="javascript:x"/></entry><entry><link href="https://a/b c"/>)"
      R"(</entry><entry><link href="https://user@Host.Example:8443/p"/></entry></feed>)");
  ASSERT_TRUE(odd);
  EXPECT_THAT(posts_of(*odd), ElementsAre(std::pair{std::string("https://user@Host.Example:8443/p"),
                                                    std::string("Host.Example")}));
}

// The API's answers read as hostile text.

net::Response answer_with(long status, std::vector<net::Header> headers, std::string body = "") {
  net::Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

struct Window {
  const char* name;
  net::Response response;
  std::optional<std::chrono::seconds> blocked_for;
};

void PrintTo(const Window& c, std::ostream* out) { *out << c.name; }

class RateHeaders : public ::testing::TestWithParam<Window> {};

TEST_P(RateHeaders, BlockOnlyWhenNoneRemain) {
  const auto now = std::chrono::steady_clock::now();
  const auto until = images::blocked_until(GetParam().response, now);
  if (GetParam().blocked_for) {
    ASSERT_TRUE(until);
    EXPECT_EQ(*until - now, *GetParam().blocked_for);
  } else {
    EXPECT_FALSE(until);
  }
}

net::Response limits(std::string remaining, std::string reset, long status = 200) {
  return answer_with(status, {{"x-ratelimit-remaining", std::move(remaining)},
                              {"x-ratelimit-used", "100"},
                              {"x-ratelimit-reset", std::move(reset)}});
}

INSTANTIATE_TEST_SUITE_P(
    Headers, RateHeaders,
    ::testing::Values(
        Window{"Remaining", limits("41.0", "300"), std::nullopt},
        Window{"NoneRemaining", limits("0.0", "300"), 300s},
        Window{"LessThanOneRemaining", limits("0.4", "12.2"), 13s},
        Window{"NegativeRemaining", limits("-3", "5"), 5s},
        Window{"ResetPastTheCeiling", limits("0", "1e300"), 3600s},
        Window{"ResetInfinite", limits("0", "1e999"), 600s},
        Window{"ResetNotANumber", limits("0", "nan"), 600s},
        Window{"ResetNegative", limits("0", "-60"), 0s},
        Window{"RemainingGarbage", limits("lots", "60"), std::nullopt},
        Window{"NoHeaders", answer_with(200, {}), std::nullopt},
        Window{"TooManyRequestsWithoutHeaders", answer_with(429, {}), 600s},
        Window{"TooManyRequestsWithAReset", limits("3", "20", 429), 20s},
        // Without a reset, Retry-After: seconds or a date, bounded like the reset.
        Window{"RetryAfter", answer_with(429, {{"retry-after", "2"}}), 2s},
        Window{"RetryAfterPastTheCeiling", answer_with(429, {{"retry-after", "86400"}}), 3600s},
        Window{"RetryAfterPastAnyNumber",
               answer_with(429, {{"retry-after", "99999999999999999999999"}}), 3600s},
        Window{"RetryAfterAPassedDate",
               answer_with(429, {{"retry-after", "Sun, 06 Nov 1994 08:49:37 GMT"}}), 0s},
        Window{"RetryAfterGarbage", answer_with(429, {{"retry-after", "soon"}}), 600s},
        Window{"RetryAfterNegative", answer_with(429, {{"retry-after", "-5"}}), 600s},
        Window{"ResetBeforeRetryAfter",
               answer_with(429, {{"x-ratelimit-reset", "20"}, {"retry-after", "2"}}), 20s},
        Window{"RetryAfterWithRequestsLeft",
               answer_with(200, {{"x-ratelimit-remaining", "5"}, {"retry-after", "2"}}),
               std::nullopt}),
    [](const auto& named) { return std::string(named.param.name); });

TEST(RetryAfter, IsSecondsOrADateInAnyOfItsThreeForms) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> asked;
  };
  for (const auto& c :
       {Case{"2", 2s}, Case{" 7 ", 7s}, Case{"0", 0s}, Case{"Sun, 06 Nov 1994 08:51:37 GMT", 120s},
        Case{"Sunday, 06-Nov-94 08:51:37 GMT", 120s}, Case{"Sun Nov  6 08:51:37 1994", 120s},
        Case{"Sun, 06 Nov 1994 08:49:00 GMT", 0s},  // passed
        Case{"1.5", std::nullopt}, Case{"", std::nullopt},
        Case{"Sun, 06 Nov 1994 08:51:37 GMT trailing", std::nullopt},
        Case{"Sun, 32 Nov 1994 08:51:37 GMT", std::nullopt}}) {
    EXPECT_EQ(images::retry_after(answer_with(429, {{"retry-after", c.value}}), now), c.asked)
        << c.value;
  }
  EXPECT_EQ(images::retry_after(answer_with(429, {}), now), std::nullopt);
}

struct TokenAnswer {
  const char* name;
  net::Response response;
  std::optional<std::chrono::seconds> life;  // nothing: refused
};

void PrintTo(const TokenAnswer& c, std::ostream* out) { *out << c.name; }

class TokenAnswers : public ::testing::TestWithParam<TokenAnswer> {};

TEST_P(TokenAnswers, GiveAUsableTokenWithABoundedLife) {
  const auto token = images::read_token(GetParam().response);
  ASSERT_EQ(token.ok(), GetParam().life.has_value()) << token.error();
  if (token) {
    EXPECT_EQ(token.value().value, "t0k.en-_~");
    EXPECT_EQ(token.value().life, *GetParam().life);
  }
}

net::Response token_answer(std::string members, long status = 200) {
  return answer_with(status, {}, "{" + members + "}");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TokenAnswers,
    ::testing::Values(
        TokenAnswer{"ADay", token_answer(R"("access_token":"t0k.en-_~","expires_in":86400)"),
                    86400s - 60s},
        TokenAnswer{"PastADay",
                    token_answer(R"("access_token":"t0k.en-_~","expires_in":9000000000000000000)"),
                    86400s - 60s},
        TokenAnswer{"WithinTheMargin",
                    token_answer(R"("access_token":"t0k.en-_~","expires_in":30)"), 0s},
        TokenAnswer{"Negative", token_answer(R"("access_token":"t0k.en-_~","expires_in":-5)"), 0s},
        TokenAnswer{"NoExpiry", token_answer(R"("access_token":"t0k.en-_~")"), 0s},
        TokenAnswer{"NotOk", token_answer(R"("access_token":"t0k.en-_~")", 401), std::nullopt},
        TokenAnswer{"GrantRefused", token_answer(R"("error":"unsupported_grant_type")"),
                    std::nullopt},
        TokenAnswer{"LineBreakInTheToken", token_answer(R"("access_token":"a\r\nX: y")"),
                    std::nullopt},
        TokenAnswer{"EmptyToken", token_answer(R"("access_token":"")"), std::nullopt},
        TokenAnswer{"TokenAsNumber", token_answer(R"("access_token":7)"), std::nullopt},
        TokenAnswer{"NotJson", answer_with(200, {}, "<html>"), std::nullopt}),
    [](const auto& named) { return std::string(named.param.name); });

}  // namespace
}  // namespace marzipan::testing
