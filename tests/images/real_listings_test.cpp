// The picture rules on what Reddit really sends: real listings of 2016 to 2026, served through
// the fake as recorded, on the app's route and on the logged-out route with Reddit's legacy
// escaping, and the rules one by one on posts in Reddit's shapes.
#include <gmock/gmock.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "images/age_restricted.hpp"
#include "images/redditbooru.hpp"
#include "images/subreddit.hpp"
#include "images_fixture.hpp"
#include "support/paths.hpp"

namespace marzipan::testing {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

// The answers the rules allow for one listing, read from the recorded posts on their own terms:
// in an ordinary channel and in one marked age-restricted.
struct Allowed {
  std::set<std::string> ordinary{""};
  std::set<std::string> marked{""};
  std::set<std::string> restricted;
  std::set<std::string> from_galleries;
};

std::set<std::string> answers_of(const boost::json::object& post) {
  const auto text = [&](const char* name) -> std::string {
    const auto* value = post.if_contains(name);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : "";
  };
  const auto is_true = [&](const char* name) {
    const auto* value = post.if_contains(name);
    return value != nullptr && value->is_bool() && value->get_bool();
  };
  std::set<std::string> links;
  if (is_true("is_gallery")) {
    const std::map<std::string, std::string> extensions{{"image/jpg", "jpg"},
                                                        {"image/jpeg", "jpg"},
                                                        {"image/png", "png"},
                                                        {"image/gif", "gif"},
                                                        {"image/webp", "webp"}};
    if (const auto* media = post.if_contains("media_metadata"); media && media->is_object())
      for (const auto& entry : media->get_object()) {
        const std::string id(entry.key());
        const boost::json::value& item = entry.value();
        const auto field = [&](const char* name) {
          const auto* value = item.as_object().if_contains(name);
          return value != nullptr && value->is_string() ? std::string(value->get_string()) : "";
        };
        const auto type = extensions.find(field("m"));
        if (field("status") == "valid" &&
            (field("e") == "Image" || field("e") == "AnimatedImage") && type != extensions.end())
          links.insert("https://i.redd.it/" + id + "." + type->second);
      }
  } else {
    const std::string hint = text("post_hint");
    const std::string domain = text("domain");
    std::string url = text("url");
    if (url.starts_with("/")) url = "https://www.reddit.com" + url;
    if ((hint == "image" || hint == "link" || hint == "rich:video" || domain == "i.redd.it" ||
         domain == "i.imgur.com") &&
        (url.starts_with("https://") || url.starts_with("http://")))
      links.insert(url);
  }
  std::set<std::string> answers;
  for (const std::string& link : links) {
    const std::string answer = is_true("spoiler") ? "||" + link + "||" : link;
    if (answer.size() <= 2000) answers.insert(answer);
  }
  return answers;
}

Allowed allowed_answers(const std::string& body) {
  Allowed allowed;
  const auto document = boost::json::parse(body);
  // A listing that does not say how many posts it holds gets no draw (Reddit sent none in 2016).
  if (!document.at("data").as_object().contains("dist")) return allowed;
  for (const auto& child : document.at("data").at("children").as_array()) {
    const auto& post = child.at("data").as_object();
    bool restricted = post.contains("over_18") && post.at("over_18") == true;
    if (const auto* parents = post.if_contains("crosspost_parent_list"))
      for (const auto& parent : parents->as_array())
        restricted = restricted || parent.at("over_18") == true;
    for (const std::string& answer : answers_of(post)) {
      allowed.marked.insert(answer);
      (restricted ? allowed.restricted : allowed.ordinary).insert(answer);
      if (post.contains("is_gallery")) allowed.from_galleries.insert(answer);
    }
  }
  return allowed;
}

struct Recorded {
  std::string word;
  std::string body;
};

// The recorded listings named in the index beside them; none where the material is absent.
std::vector<Recorded> recorded_listings() {
  std::vector<Recorded> listings;
  const auto index = shared_fixture_path("real-reddit/index.json");
  if (!index) return listings;
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    return body.str();
  };
  const boost::json::value entries = boost::json::parse(read(*index));
  for (const auto& entry : entries.as_array()) {
    const std::string file(entry.at("file").as_string());
    if (!file.ends_with(".json")) continue;
    listings.push_back(
        {std::string(entry.at("word").as_string()), read(index->parent_path() / file)});
  }
  return listings;
}

struct Channel {
  bool admits = false;
};

util::loop::Task<bool> answer(bool admits) { co_return admits; }

class RealListings : public ImagesTest {
 protected:
  void SetUp() override {
    listings = recorded_listings();
    if (listings.empty()) GTEST_SKIP() << "no real Reddit listings beside the project";
  }

  std::string ask_in(const std::string& word, bool admits) const {
    images::AdmitsRestricted asking = [admits] { return answer(admits); };
    auto answer = boost::asio::co_spawn(testing::test_loop(), lookup().get_image(word, asking),
                                        boost::asio::use_future);
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "<none>";
    return answer.get();
  }

  // Every answer of `lookups` in each kind of channel is one the rules allow.
  void check_answers(const Recorded& recorded, const std::string& route, int lookups) {
    const Allowed allowed = allowed_answers(recorded.body);
    std::set<std::string> seen;
    for (int i = 0; i < lookups; ++i) {
      const std::string ordinary = ask_in(recorded.word, false);
      const std::string marked = ask_in(recorded.word, true);
      EXPECT_TRUE(allowed.ordinary.contains(ordinary))
          << recorded.word << " on " << route << " answered an ordinary channel " << ordinary;
      EXPECT_TRUE(allowed.marked.contains(marked))
          << recorded.word << " on " << route << " answered " << marked;
      seen.insert({ordinary, marked});
    }
    if (allowed.ordinary.size() > 1)
      EXPECT_GT(seen.size(), 1u) << recorded.word << " on " << route << " never answered";
    if (!allowed.from_galleries.empty())
      EXPECT_TRUE(std::any_of(
          seen.begin(), seen.end(),
          [&](const std::string& answer) { return allowed.from_galleries.contains(answer); }))
          << recorded.word << " on " << route << " never answered from a gallery";
  }

  std::vector<Recorded> listings;
};

TEST_F(RealListings, AnswerOnlyWhatTheRulesAllowOnBothRoutes) {
  for (const Recorded& recorded : listings)
    fake.serve_listing(recorded.word, reply_with(with_legacy_escaping(recorded.body)));
  for (const Recorded& recorded : listings) check_answers(recorded, "the logged-out route", 60);

  config.reddit = images::RedditApp{"my-id", "my-secret", ""};
  std::filesystem::create_directory(cache.path() / "app");
  config.cache_location = (cache.path() / "app").string() + "/";
  fake.accept_app("my-id", "my-secret");
  for (const Recorded& recorded : listings)
    fake.serve_oauth_listing(recorded.word, reply_with(recorded.body));
  for (const Recorded& recorded : listings) check_answers(recorded, "the app's route", 60);
}

TEST_F(RealListings, AdultPicturesComeUpAtTheirShareInMarkedChannels) {
  const auto mixed = std::find_if(listings.begin(), listings.end(),
                                  [](const Recorded& r) { return r.word == "all_new_2020"; });
  ASSERT_NE(mixed, listings.end());
  fake.serve_listing(mixed->word, reply_with(with_legacy_escaping(mixed->body)));
  const Allowed allowed = allowed_answers(mixed->body);
  // Every qualifying picture is distinct here, so the share is of pictures.
  const double share = static_cast<double>(allowed.restricted.size()) /
                       static_cast<double>(allowed.marked.size() - 1);
  int adult = 0;
  int pictures = 0;
  constexpr int lookups = 1500;
  for (int i = 0; i < lookups; ++i) {
    const std::string link = ask_in(mixed->word, true);
    if (link.empty()) continue;
    ++pictures;
    if (allowed.restricted.contains(link)) ++adult;
  }
  ASSERT_GT(pictures, lookups * 9 / 10);
  // Wide enough never to fail by chance (about six standard deviations); drawing afresh after
  // asking made it about a quarter of the share.
  EXPECT_NEAR(static_cast<double>(adult) / pictures, share, 0.06) << adult << " of " << pictures;
}

// The rules one by one, each on a post in Reddit's shape; answers in an ordinary channel and in a
// marked one ("" is nothing found).
struct Rule {
  const char* name;
  std::string post;  // members of the post's data
  std::set<std::string> ordinary;
  std::set<std::string> marked;
  bool escaped = false;  // fetched on the logged-out route
};

void PrintTo(const Rule& c, std::ostream* out) { *out << c.name; }

const std::string picture = "https://i.redd.it/ldm6525i0kd41.png";
const std::string image_post = R"("post_hint":"image","domain":"i.redd.it","over_18":false)";

std::string gallery(const std::string& marks) {
  return R"("is_gallery":true,"domain":"reddit.com","url":"https://www.reddit.com/gallery/huw6vs",)"
         R"("gallery_data":{"items":[{"media_id":"pb7qsvi6i3c51","id":1},)"
         R"({"media_id":"vkm62gm6i3c51","id":2},{"media_id":"14wmudl6i3c51","id":3},)"
         R"({"media_id":"zzfailedzz","id":4}]},)"
         R"("media_metadata":{"pb7qsvi6i3c51":{"status":"valid","e":"Image","m":"image/png","id":"pb7qsvi6i3c51"},)"
         R"("vkm62gm6i3c51":{"status":"valid","e":"AnimatedImage","m":"image/gif","id":"vkm62gm6i3c51"},)"
         R"("14wmudl6i3c51":{"status":"valid","e":"Image","m":"image/tiff","id":"14wmudl6i3c51"},)"
         R"("zzfailedzz":{"status":"failed"}},)" +
         marks;
}
const std::set<std::string> gallery_pictures{"https://i.redd.it/pb7qsvi6i3c51.png",
                                             "https://i.redd.it/vkm62gm6i3c51.gif"};
const std::string long_path(1998 - picture.size(), 'a');  // the link fits, the markup not

class PictureRules : public ::testing::TestWithParam<Rule> {};

TEST_P(PictureRules, GiveTheseAnswers) {
  const Rule& rule = GetParam();
  const auto listing =
      util::json::parse(R"({"kind":"Listing","data":{"dist":1,"children":[{"kind":"t3","data":{)" +
                        rule.post + "}}]}}");
  util::random::Source source;
  util::random::seed(source, 7);
  const images::ListingRules rules{"www.reddit.com", rule.escaped};
  for (const auto& [restricted, expected] :
       {std::pair{images::Restricted::withheld, rule.ordinary},
        std::pair{images::Restricted::admitted, rule.marked}}) {
    std::set<std::string> seen;
    for (int i = 0; i < 40; ++i) {
      images::DrawState state;
      seen.insert(images::draw_subreddit_image(source, listing, restricted, state, rules).link);
    }
    EXPECT_EQ(seen, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Posts, PictureRules,
    ::testing::Values(
        Rule{"AnImage", image_post + R"(,"url":")" + picture + "\"", {picture}, {picture}},
        Rule{"AnAdultImage",
             R"("post_hint":"image","over_18":true,"url":")" + picture + "\"",
             {""},
             {picture}},
        Rule{"ACrosspostOfAnAdultPost",
             image_post + R"(,"url":")" + picture +
                 R"(","crosspost_parent_list":[{"over_18":true,"url":")" + picture + R"("}])",
             {""},
             {picture}},
        Rule{
            "EscapedAmpersandsDecodedOnTheLoggedOutRoute",
            R"("post_hint":"link","over_18":false,"url":"https://example.org/a?b=1&amp;c=&lt;2&gt;&amp;d=&quot;3&quot;&amp;amp;")",
            {"https://example.org/a?b=1&c=<2>&d=\"3\"&amp;"},
            {"https://example.org/a?b=1&c=<2>&d=\"3\"&amp;"},
            true},
        Rule{"AmpersandsKeptOnTheAppsRoute",
             R"("post_hint":"link","over_18":false,"url":"https://example.org/a?b=1&amp;c=2")",
             {"https://example.org/a?b=1&amp;c=2"},
             {"https://example.org/a?b=1&amp;c=2"}},
        Rule{"ARelativeLinkIsOnRedditsHost",
             R"("post_hint":"link","over_18":false,"url":"/user/someone/comments/er1f6n/title/")",
             {"https://www.reddit.com/user/someone/comments/er1f6n/title/"},
             {"https://www.reddit.com/user/someone/comments/er1f6n/title/"}},
        Rule{"ALinkOfAnotherSchemeNeverQualifies",
             R"json("post_hint":"link","over_18":false,"url":"javascript:alert(1)")json",
             {""},
             {""}},
        Rule{"AProtocolRelativeLinkNeverQualifies",
             R"("post_hint":"link","over_18":false,"url":"//example.org/x")",
             {""},
             {""}},
        Rule{"AUrlThatIsNoTextNeverQualifies",
             R"("post_hint":"image","over_18":false,"url":7)",
             {""},
             {""}},
        Rule{"ALinkOfTwoThousandCharactersQualifies",
             image_post + R"(,"url":")" + picture + "?" + std::string(1999 - picture.size(), 'a') +
                 "\"",
             {picture + "?" + std::string(1999 - picture.size(), 'a')},
             {picture + "?" + std::string(1999 - picture.size(), 'a')}},
        Rule{"ALongerLinkIsNeverCutAndNeverQualifies",
             image_post + R"(,"url":")" + picture + "?" + std::string(2000 - picture.size(), 'a') +
                 "\"",
             {""},
             {""}},
        Rule{"ASpoilerIsAnsweredAsOne",
             image_post + R"(,"spoiler":true,"url":")" + picture + "\"",
             {"||" + picture + "||"},
             {"||" + picture + "||"}},
        Rule{"ASpoilerThatNoLongerFitsNeverQualifies",
             image_post + R"(,"spoiler":true,"url":")" + picture + "?" + long_path + "\"",
             {""},
             {""}},
        Rule{"AGalleryAnswersOneOfItsPictures", gallery(R"("over_18":false)"), gallery_pictures,
             gallery_pictures},
        Rule{"AnAdultGallery", gallery(R"("over_18":true)"), {""}, gallery_pictures},
        Rule{
            "ASpoilerGallery",
            gallery(R"("over_18":false,"spoiler":true)"),
            {"||https://i.redd.it/pb7qsvi6i3c51.png||", "||https://i.redd.it/vkm62gm6i3c51.gif||"},
            {"||https://i.redd.it/pb7qsvi6i3c51.png||", "||https://i.redd.it/vkm62gm6i3c51.gif||"}},
        Rule{
            "AGalleryWithoutAPictureNeverQualifies",
            R"("is_gallery":true,"over_18":false,"post_hint":"image","url":")" + picture +
                R"(","media_metadata":{"x1":{"status":"unprocessed","e":"Image","m":"image/jpg"}})",
            {""},
            {""}},
        Rule{
            "AGalleryMediaIdIsNeverTakenAsAPath",
            R"("is_gallery":true,"over_18":false,"media_metadata":{"../x":{"status":"valid","e":"Image","m":"image/jpg"}})",
            {""},
            {""}}),
    [](const auto& named) { return std::string(named.param.name); });

TEST(PictureDraws, APostThatDoesNotQualifyNeverEndsTheDraws) {
  const auto listing = util::json::parse(
      R"({"data":{"dist":2,"children":[{"data":{"post_hint":"image","url":null}},)"
      R"({"data":{"post_hint":"image","url":")" +
      picture + R"("}}]}})");
  util::random::Source source;
  for (int i = 0; i < 40; ++i) {
    images::DrawState state;
    const auto drawn =
        images::draw_subreddit_image(source, listing, images::Restricted::withheld, state, {});
    EXPECT_TRUE(drawn.link == picture || state.draws_made == 2) << drawn.link;
  }
}

// Redditbooru's nsfw fails closed too: anything but absent, null or false restricts.
TEST(RedditbooruMarks, RestrictUnlessAbsentNullOrFalse) {
  util::random::Source source;
  for (const auto& [mark, restricted] :
       std::vector<std::pair<std::string, bool>>{{"", false},
                                                 {R"(,"nsfw":null)", false},
                                                 {R"(,"nsfw":false)", false},
                                                 {R"(,"nsfw":true)", true},
                                                 {R"(,"nsfw":1)", true},
                                                 {R"(,"nsfw":"true")", true},
                                                 {R"(,"nsfw":0)", true}}) {
    const auto images = util::json::parse(R"([{"cdnUrl":")" + picture + "\"" + mark + "}]");
    images::DrawState state;
    const auto drawn =
        images::draw_redditbooru_image(source, images, images::Restricted::ask, state);
    EXPECT_EQ(drawn.held_for_channel.has_value(), restricted) << mark;
    EXPECT_EQ(drawn.link, restricted ? "" : picture) << mark;
  }
}

}  // namespace
}  // namespace marzipan::testing
