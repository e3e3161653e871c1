// The redditbooru source: the start-up source list, routing words to it, its image lists; and the
// console line of a body that never finishes, for both sources.
#include "images/redditbooru.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "images/images.hpp"
#include "images_fixture.hpp"
#include "net/defaults.hpp"
#include "support/paths.hpp"
#include "support/test_loop.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;

const std::string booru_link = "https://cdn.redditbooru.com/a.jpg";
const std::string reddit_link = "https://i.redd.it/a.jpg";

std::string one_image_list(const std::string& url) { return R"([{"cdnUrl":")" + url + R"("}])"; }
std::string one_post_listing(const std::string& url) {
  return listing("1", {{"image", "i.redd.it", url}});
}

struct SourceList {
  const char* name;
  std::string body;
  std::vector<std::string> sources;
};

void PrintTo(const SourceList& c, std::ostream* out) { *out << c.name; }

class SourceLists : public ImagesTest, public ::testing::WithParamInterface<SourceList> {};

TEST_P(SourceLists, BecomeTheLowerCasedNames) {
  fake.serve_sources(reply_with(GetParam().body));
  config.redditbooru_sources = testing::run(images::load_redditbooru_sources(config)).value();
  EXPECT_EQ(config.redditbooru_sources, GetParam().sources);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, "redditbooru.com");
  EXPECT_EQ(requests[0].target, "/sources/");
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SourceLists,
    ::testing::Values(
        SourceList{
            "Names", R"([{"title":"Awwnime","value":1},{"title":"MOE"}])", {"awwnime", "moe"}},
        SourceList{"NonAsciiLowerCased",
                   R"([{"title":"\u00dcBER"}])",
                   {"\xC3\xBC"
                    "ber"}},
        SourceList{"UnreadableTitlesKeepTheirPlace",
                   R"([{"name":"x"},{"title":5},"y",{"title":"b"}])",
                   {"", "", "", "b"}},
        // Counted, but the document as a whole is malformed, so no title can be read.
        SourceList{"TextAfterTheArray", R"([{"title":"a"},{}] and more)", {"", ""}},
        SourceList{"Empty", "[]", {}}, SourceList{"AnObject", R"({"error":"maintenance"})", {}},
        SourceList{"TrailingComma", R"([{"title":"a"},])", {}},
        SourceList{"Truncated", R"([{"title":"a"},{"tit)", {}}, SourceList{"NoBody", "", {}}),
    [](const auto& named) { return std::string(named.param.name); });

TEST_F(ImagesTest, AnHtmlSourceListLeavesTheListEmpty) {
  fake.serve_sources(html_error_page(502));
  EXPECT_TRUE(testing::run(images::load_redditbooru_sources(config)).value().empty());
}

struct Unfetchable {
  const char* name;
  FakeReply reply;
  std::string context;
};

void PrintTo(const Unfetchable& c, std::ostream* out) { *out << c.name; }

class UnfetchableSourceList : public ImagesTest,
                              public ::testing::WithParamInterface<Unfetchable> {};

// The start-up then stops with the context and the error (the end-to-end start-up tests see
// the binary do it).
TEST_P(UnfetchableSourceList, SaysWhichStepFailed) {
  fake.serve_sources(GetParam().reply);
  config.request_timeout = 1s;
  const auto loaded = testing::run(images::load_redditbooru_sources(config));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().context, GetParam().context);
  EXPECT_FALSE(loaded.error().error.empty());
}

FakeReply endless_redirects() {
  FakeReply reply = reply_with("[]");
  reply.redirects = 10;
  return reply;
}

FakeReply stalled_body() {
  FakeReply reply = reply_with(R"([{"title":"a"}])");
  reply.stall_body = 5s;  // cut short when the fake stops
  return reply;
}

// A valid list padded past the longest answer accepted.
FakeReply overlong_list(bool gzip) {
  FakeReply reply =
      reply_with(R"([{"title":"a"}])" + std::string(net::defaults::response_body_limit, ' '));
  reply.gzip = gzip;
  return reply;
}

INSTANTIATE_TEST_SUITE_P(Failures, UnfetchableSourceList,
                         ::testing::Values(Unfetchable{"NoResponse", endless_redirects(),
                                                       "Error getting redditbooru sources, "},
                                           Unfetchable{"BodyNeverEnds", stalled_body(),
                                                       "Error reading response from redditbooru, "},
                                           Unfetchable{"BodyTooLong", overlong_list(false),
                                                       "Error reading response from redditbooru, "},
                                           Unfetchable{
                                               "GzipBodyTooLong", overlong_list(true),
                                               "Error reading response from redditbooru, "}),
                         [](const auto& named) { return std::string(named.param.name); });

enum class CacheState { none, fresh, stale };
void PrintTo(CacheState state, std::ostream* out) {
  *out << (state == CacheState::none ? "none" : state == CacheState::fresh ? "fresh" : "stale");
}

class RedditbooruWord : public ImagesTest, public ::testing::WithParamInterface<CacheState> {};

TEST_P(RedditbooruWord, NeverReachesReddit) {
  fake.serve_sources(reply_with(R"([{"title":"AwwNime"}])"));
  config.redditbooru_sources = testing::run(images::load_redditbooru_sources(config)).value();
  fake.serve_images("awwnime", reply_with(one_image_list(booru_link)));
  fake.serve_listing("awwnime", reply_with(one_post_listing(reddit_link)));
  if (GetParam() == CacheState::fresh) write_entry("awwnime", one_image_list(booru_link));
  if (GetParam() == CacheState::stale) write_entry("awwnime", "[]", 4h);

  EXPECT_EQ(ask("awwnime"), booru_link);
  for (const auto& request : fake.requests()) EXPECT_NE(request.host, "www.reddit.com");
  EXPECT_EQ(fake.request_count(), GetParam() == CacheState::fresh ? 1u : 2u);
  EXPECT_EQ(read_entry("awwnime"), one_image_list(booru_link));
}

INSTANTIATE_TEST_SUITE_P(CacheStates, RedditbooruWord,
                         ::testing::Values(CacheState::none, CacheState::fresh, CacheState::stale),
                         [](const auto& named) {
                           switch (named.param) {
                             case CacheState::none: return "NoEntry";
                             case CacheState::fresh: return "FreshEntry";
                             case CacheState::stale: return "StaleEntry";
                           }
                           return "";
                         });

TEST_F(ImagesTest, AListingCachedForASubredditGivesNothingAsAnImageList) {
  write_entry("aww", read_fixture("reddit-listing-100.json"), 1h);
  config.redditbooru_sources = {"aww"};
  fake.serve_images("aww", reply_with(one_image_list(booru_link)));
  EXPECT_EQ(ask("aww"), "");
  EXPECT_EQ(fake.request_count(), 0u);

  // Once it turns stale the image list is fetched.
  std::filesystem::last_write_time(entry("aww"),
                                   std::filesystem::file_time_type::clock::now() - 3h - 2s);
  EXPECT_EQ(ask("aww"), booru_link);
}

struct ImageList {
  const char* name;
  std::string body;
  std::string answer;
};

void PrintTo(const ImageList& c, std::ostream* out) { *out << c.name; }

class ImageLists : public ImagesTest, public ::testing::WithParamInterface<ImageList> {};

TEST_P(ImageLists, AnswerOneLinkOrNothing) {
  config.redditbooru_sources = {"moe"};
  fake.serve_images("moe", reply_with(GetParam().body));
  EXPECT_EQ(ask("moe"), GetParam().answer);
  EXPECT_EQ(ask("moe"), GetParam().answer);  // from the entry, whatever the body was
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, "moe.redditbooru.com");
  EXPECT_EQ(requests[0].target, "/images/?limit=1000");
  EXPECT_EQ(read_entry("moe"), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ImageLists,
    ::testing::Values(ImageList{"OneElement", one_image_list(booru_link), booru_link},
                      ImageList{"EscapesDecoded",
                                R"([{"cdnUrl":"https:\/\/cdn.redditbooru.com\/\u00e9.jpg"}])",
                                "https://cdn.redditbooru.com/\xC3\xA9.jpg"},
                      ImageList{"Empty", "[]", ""},
                      ImageList{"AnErrorObject", R"({"error":"no such source"})", ""},
                      ImageList{"NoCdnUrl", R"([{"url":"https://x/a.jpg"}])", ""},
                      ImageList{"CdnUrlNotText", R"([{"cdnUrl":null}])", ""},
                      ImageList{"ControlCharacterInTheCdnUrl",
                                R"([{"cdnUrl":"https:\/\/cdn.redditbooru.com\/a\r\nb.jpg"}])", ""},
                      ImageList{"TextAfterTheArray", one_image_list(booru_link) + " and more", ""},
                      ImageList{"ByteOrderMark", "\xEF\xBB\xBF" + one_image_list(booru_link), ""}),
    [](const auto& named) { return std::string(named.param.name); });

struct Label {
  std::string word;
  bool usable;
};

void PrintTo(const Label& c, std::ostream* out) { *out << c.word; }

class HostLabels : public ::testing::TestWithParam<Label> {};

TEST_P(HostLabels, AreLettersDigitsHyphensAndUnderscores) {
  EXPECT_EQ(images::usable_as_host_label(GetParam().word), GetParam().usable) << GetParam().word;
}

INSTANTIATE_TEST_SUITE_P(Words, HostLabels,
                         ::testing::Values(Label{"awwnime", true}, Label{"Moe_2-x", true},
                                           Label{std::string(63, 'x'), true},
                                           Label{std::string(64, 'x'), false}, Label{"", false},
                                           Label{"a.b", false}, Label{"a%b", false},
                                           Label{"a:1", false}, Label{"caf\xC3\xA9", false}));

TEST_F(ImagesTest, ASourceThatCannotBeAHostLabelIsNeverFetched) {
  const std::vector<std::string> words = {"a.b", "caf\xC3\xA9", std::string(64, 'x')};
  config.redditbooru_sources = words;
  for (const auto& word : words) EXPECT_EQ(ask(word), "") << word;
  EXPECT_EQ(fake.request_count(), 0u);

  const std::string longest_label = "a-9" + std::string(60, 'x');
  config.redditbooru_sources = {longest_label};
  restart();  // with the new source list
  fake.serve_images(longest_label, reply_with(one_image_list(booru_link)));
  EXPECT_EQ(ask(longest_label), booru_link);
}

enum class BadBody { stalled, over_the_limit, gzip_over_the_limit };

struct UnreadableCase {
  const char* name;
  bool redditbooru;
  BadBody body;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }

class UnreadableBody : public ImagesTest, public ::testing::WithParamInterface<UnreadableCase> {};

// Headers at once, then a body slower than the time limit or longer than any answer accepted
// (valid JSON padded with spaces, plain or gzip): the reading error, and nothing stored.
TEST_P(UnreadableBody, GivesTheReadingErrorLineAndStoresNothing) {
  const UnreadableCase& c = GetParam();
  FakeReply reply =
      reply_with(c.redditbooru ? one_image_list(booru_link) : one_post_listing(reddit_link));
  if (c.body == BadBody::stalled) {
    reply.stall_body = 5s;  // cut short when the fake stops
    config.request_timeout = 1s;
  } else {
    reply.body.append(net::defaults::response_body_limit, ' ');
    reply.gzip = c.body == BadBody::gzip_over_the_limit;
  }
  if (c.redditbooru) {
    config.redditbooru_sources = {"bad"};
    fake.serve_images("bad", reply);
  } else {
    fake.serve_listing("bad", reply);
  }

  ::testing::internal::CaptureStdout();
  const std::string answer = ask("bad");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, "");
  const std::string context = c.redditbooru ? "Error reading response from redditbooru,  "
                                            : "Error reading response from reddit,  ";
  EXPECT_EQ(console.rfind(context, 0), 0u) << console;
  EXPECT_GT(console.size(), context.size() + 1) << "the error itself is missing";
  EXPECT_TRUE(cache_files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, UnreadableBody,
    ::testing::Values(UnreadableCase{"StalledSubreddit", false, BadBody::stalled},
                      UnreadableCase{"StalledRedditbooru", true, BadBody::stalled},
                      UnreadableCase{"LongSubreddit", false, BadBody::over_the_limit},
                      UnreadableCase{"LongRedditbooru", true, BadBody::over_the_limit},
                      UnreadableCase{"LongGzipSubreddit", false, BadBody::gzip_over_the_limit},
                      UnreadableCase{"LongGzipRedditbooru", true, BadBody::gzip_over_the_limit}),
    [](const auto& named) { return std::string(named.param.name); });

}  // namespace
}  // namespace marzipan::testing
