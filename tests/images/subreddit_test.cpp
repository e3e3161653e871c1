// The subreddit source: which posts qualify, how many draws a listing allows, and what the
// listing request looks like on the wire.
#include "images/subreddit.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "images_fixture.hpp"
#include "support/paths.hpp"
#include "util/json_path.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;

const std::string link = "https://example.org/picture";

std::string pick(const std::string& body) {
  static util::random::Source source;  // one sequence across the picks, as a loop's is
  return images::pick_subreddit_image(source, util::json::parse(body));
}

struct Qualifying {
  const char* name;
  Post post;
  bool qualifies;
};

void PrintTo(const Qualifying& c, std::ostream* out) { *out << c.name; }

class PostKinds : public ::testing::TestWithParam<Qualifying> {};

TEST_P(PostKinds, QualifyByHintOrImageHost) {
  const Qualifying& kind = GetParam();
  EXPECT_EQ(pick(listing("1", {kind.post})), kind.qualifies ? kind.post.url : "");
}

INSTANTIATE_TEST_SUITE_P(
    Posts, PostKinds,
    ::testing::Values(Qualifying{"ImageHint", {"image", "example.org", link}, true},
                      Qualifying{
                          "LinkHintWhateverItLinksTo", {"link", "news.example.com", link}, true},
                      Qualifying{"RichVideoHint", {"rich:video", "youtube.com", link}, true},
                      Qualifying{"RedditImageHost", {"", "i.redd.it", link}, true},
                      Qualifying{"ImgurImageHost", {"", "i.imgur.com", link}, true},
                      Qualifying{"HostedVideo", {"hosted:video", "v.redd.it", link}, false},
                      Qualifying{"Gallery", {"gallery", "reddit.com", link}, false},
                      Qualifying{"SelfPost", {"self", "self.aww", link}, false},
                      Qualifying{"NeitherHintNorDomain", {"", "", link}, false},
                      Qualifying{"HintComparedExactly", {"Image", "", link}, false},
                      Qualifying{"HostComparedExactly", {"", "I.Redd.It", link}, false},
                      Qualifying{"NoSubdomainMatch", {"", "x.i.imgur.com", link}, false}),
    [](const auto& named) { return std::string(named.param.name); });

struct Draws {
  const char* name;
  std::string body;
  std::string answer;
};

void PrintTo(const Draws& c, std::ostream* out) { *out << c.name; }

class ListingDraws : public ::testing::TestWithParam<Draws> {};

TEST_P(ListingDraws, FollowTheListedDist) { EXPECT_EQ(pick(GetParam().body), GetParam().answer); }

const Post image{"image", "i.redd.it", link};
const Post text_post{"self", "self.aww", "https://www.reddit.com/r/aww/comments/x/"};

INSTANTIATE_TEST_SUITE_P(
    Dists, ListingDraws,
    ::testing::Values(
        Draws{"One", listing("1", {image}), link}, Draws{"Zero", listing("0", {image}), ""},
        Draws{"Negative", listing("-3", {image}), ""},
        Draws{"WithAFraction", listing("25.0", {image}), ""},
        Draws{"WithAnExponent", listing("1e5", {image}), ""},
        Draws{"AsText", listing(R"("1")", {image}), ""}, Draws{"Missing", listing("", {image}), ""},
        // Draws never reach past dist, so a picture after it is never answered.
        Draws{"PictureBeyondDist", listing("1", {text_post, image}), ""},
        // Draws past the children find no post and still count.
        Draws{"LargerThanTheChildren", listing("40", {text_post}), ""},
        Draws{"TextPostsOnly", listing("3", {text_post, text_post, text_post}), ""},
        // A dist no listing can hold ends after a bounded number of draws, none of them lucky.
        Draws{"TenToTheEighteenth", listing("1000000000000000000", {image, text_post}), ""},
        Draws{"LargestInteger", listing("9223372036854775807", {image}), ""},
        Draws{"PastTheLargestInteger", listing("9223372036854775808", {image}), ""},
        // A link that would break the reply it goes into is no answer.
        Draws{"ControlCharacterInTheUrl", listing("1", {{"image", "", link + "\\u0007.jpg"}}), ""},
        Draws{"LineBreakInTheUrl", listing("1", {{"image", "", link + "\\n"}}), ""},
        Draws{"DeleteInTheUrl", listing("1", {{"image", "", link + "\x7F"}}), ""},
        Draws{"NoListingAtAll", R"({"message": "Forbidden", "error": 403})", ""},
        Draws{"NotJson", "<html>", ""},
        Draws{"UrlNotText",
              R"({"data":{"dist":1,"children":[{"data":{"post_hint":"image","url":7}}]}})", ""},
        Draws{"EscapesDecoded",
              R"({"data":{"dist":1,"children":[{"data":{"post_hint":"image",)"
              R"("url":"https:\/\/i.redd.it\/caf\u00e9.jpg?a=1\u0026b=2"}}]}})",
              "https://i.redd.it/caf\xC3\xA9.jpg?a=1&b=2"}),
    [](const auto& named) { return std::string(named.param.name); });

TEST(ManyPosts, APictureAmongTextPostsIsTheOnlyPossibleAnswer) {
  // One picture among 100 text posts: either its link or nothing, never another post's.
  std::vector<Post> posts(100, text_post);
  posts[37] = image;
  const std::string body = listing("100", posts);
  for (int i = 0; i < 20; ++i) {
    const std::string answer = pick(body);
    EXPECT_TRUE(answer.empty() || answer == link) << answer;
  }
}

struct Segment {
  const char* name;
  std::string word;
  std::string segment;
};

void PrintTo(const Segment& c, std::ostream* out) { *out << c.name; }

class ListingRequest : public ImagesTest, public ::testing::WithParamInterface<Segment> {};

TEST_P(ListingRequest, CarriesTheWordAsOneEncodedSegment) {
  fake.serve_listing(GetParam().segment, reply_with(listing("1", {image})));
  EXPECT_EQ(ask(GetParam().word), link);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, "www.reddit.com");
  EXPECT_EQ(requests[0].target, listing_target(GetParam().segment));
  EXPECT_EQ(requests[0].header("User-Agent"), "Marzipan");
}

INSTANTIATE_TEST_SUITE_P(Words, ListingRequest,
                         ::testing::Values(Segment{"Plain", "aww", "aww"},
                                           Segment{"QueryAndFragment", "a?b#c", "a%3Fb%23c"},
                                           Segment{"Percent", "100%", "100%25"},
                                           Segment{"NonAscii", "caf\xC3\xA9", "caf%C3%A9"}),
                         [](const auto& named) { return std::string(named.param.name); });

TEST_F(ImagesTest, RedirectsAreFollowedWithTheUserAgent) {
  FakeReply moved = reply_with(listing("1", {image}));
  moved.redirects = 9;
  fake.serve_listing("aww", moved);
  EXPECT_EQ(ask("aww"), link);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 10u);
  for (const auto& request : requests) EXPECT_EQ(request.header("User-Agent"), "Marzipan");
}

TEST_F(ImagesTest, AGzipListingIsStoredDecoded) {
  const std::string body = read_fixture("reddit-listing-100.json");
  FakeReply zipped = reply_with(body);
  zipped.gzip = true;
  fake.serve_listing("aww", zipped);
  EXPECT_NE(ask("aww"), "");
  EXPECT_EQ(read_entry("aww"), body);
}

struct ErrorPage {
  const char* name;
  FakeReply reply;
};

void PrintTo(const ErrorPage& c, std::ostream* out) { *out << c.name; }

class ErrorPages : public ImagesTest, public ::testing::WithParamInterface<ErrorPage> {};

// Logged out, a page that is no listing sends the bot to the feed once; with no feed either, the
// page is what is stored.
TEST_P(ErrorPages, AreCachedLikeAListingAndGiveNothing) {
  fake.serve_listing("aww", GetParam().reply);
  EXPECT_EQ(ask("aww"), "");
  EXPECT_EQ(ask("aww"), "");
  EXPECT_EQ(fake.requests_to(web_host, listing_target("aww")), 1u);
  EXPECT_EQ(fake.requests_to(web_host, feed_target("aww")), 1u);
  EXPECT_EQ(fake.request_count(), 2u);
  EXPECT_EQ(read_entry("aww"), GetParam().reply.body);
}

INSTANTIATE_TEST_SUITE_P(Pages, ErrorPages,
                         ::testing::Values(ErrorPage{"Json", json_error_page(404)},
                                           ErrorPage{"Html", html_error_page(503)}),
                         [](const auto& named) { return std::string(named.param.name); });

}  // namespace
}  // namespace marzipan::testing
