// The response cache as requests see it: freshness, removal of stale entries, stores and reads.
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "images/cache.hpp"
#include "images/images.hpp"
#include "settings.hpp"
#include "images_fixture.hpp"
#include "support/paths.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;

const std::string cached_link = "https://i.redd.it/cached.jpg";
const std::string fetched_link = "https://i.redd.it/fetched.jpg";

std::string one_image(const std::string& url) { return listing("1", {{"image", "", url}}); }

// Every post's own link in a listing.
std::vector<std::string> post_urls(const std::string& listing_body) {
  std::vector<std::string> urls;
  const auto document = boost::json::parse(listing_body);
  for (const auto& child : document.at("data").at("children").as_array())
    urls.emplace_back(child.at("data").at("url").as_string());
  return urls;
}

TEST_F(ImagesTest, AWordIsFetchedOnceWithinTheCacheTime) {
  const std::string body = read_fixture("reddit-listing-100.json");
  fake.serve_listing("aww", reply_with(body));
  const mode_t umask_now = ::umask(022);
  const std::string first = ask("aww");
  const std::string second = ask("aww");
  ::umask(umask_now);

  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(read_entry("aww"), body);
  EXPECT_EQ(cache_files(), std::vector<std::string>{"aww"});  // no temporary file left behind
  struct stat status {};
  ASSERT_EQ(::stat(entry("aww").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  const auto urls = post_urls(body);
  for (const auto& answer : {first, second}) {
    EXPECT_NE(answer, "");
    EXPECT_NE(std::find(urls.begin(), urls.end(), answer), urls.end()) << answer;
  }
}

struct Freshness {
  const char* name;
  std::chrono::seconds age;
  bool fresh;
};

class EntryAge : public ImagesTest, public ::testing::WithParamInterface<Freshness> {};

TEST_P(EntryAge, DecidesBetweenTheEntryAndAFetch) {
  write_entry("aww", one_image(cached_link), GetParam().age);
  fake.serve_listing("aww", reply_with(one_image(fetched_link)));

  EXPECT_EQ(ask("aww"), GetParam().fresh ? cached_link : fetched_link);
  EXPECT_EQ(fake.request_count(), GetParam().fresh ? 0u : 1u);
  EXPECT_EQ(read_entry("aww"), one_image(GetParam().fresh ? cached_link : fetched_link));
}

// "Exactly three hours" is checked two seconds either side, so the clock cannot race the test.
INSTANTIATE_TEST_SUITE_P(Ages, EntryAge,
                         ::testing::Values(Freshness{"JustWritten", 0s, true},
                                           Freshness{"AlmostThreeHours", 3h - 2s, true},
                                           Freshness{"JustOverThreeHours", 3h + 2s, false},
                                           Freshness{"ADayOld", 24h, false},
                                           Freshness{"InTheFuture", -5h, true}),
                         [](const auto& named) { return std::string(named.param.name); });

TEST_F(ImagesTest, AStaleEntryIsRemovedEvenWhenTheFetchFails) {
  write_entry("aww", one_image(cached_link), 4h);
  FakeReply endless = reply_with(one_image(fetched_link));
  endless.redirects = 10;  // one more than the client follows
  fake.serve_listing("aww", endless);

  EXPECT_EQ(ask("aww"), "");
  EXPECT_GE(fake.request_count(), 1u);
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(ImagesTest, WordsThatCannotBeFileNamesTouchNothing) {
  std::filesystem::create_directory(entry("a"));
  write_entry("a/b", one_image(cached_link));
  for (const std::string& word :
       std::vector<std::string>{"a/b", ".", "..", "/", std::string("a\0b", 3)}) {
    EXPECT_EQ(ask(word), "") << word;
  }
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(read_entry("a/b"), one_image(cached_link));
  EXPECT_EQ(cache_files(), std::vector<std::string>{"a"});
}

TEST_F(ImagesTest, AWordTooLongForAFileNameIsFetchedEveryTime) {
  const std::string word(300, 'a');
  fake.serve_listing(word, reply_with(one_image(fetched_link)));
  EXPECT_EQ(ask(word), fetched_link);
  EXPECT_EQ(ask(word), fetched_link);
  EXPECT_EQ(fake.request_count(), 2u);
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(ImagesTest, WithoutACacheDirectoryRequestsStillWork) {
  images::cache_location = (cache.path() / "missing").string() + "/";
  fake.serve_listing("aww", reply_with(one_image(fetched_link)));
  EXPECT_EQ(ask("aww"), fetched_link);
  EXPECT_EQ(ask("aww"), fetched_link);
  EXPECT_EQ(fake.request_count(), 2u);
}

TEST_F(ImagesTest, TheCacheDirectoryIsMadeOnlyWhenAbsent) {
  images::cache_location = (cache.path() / "made").string() + "/";
  const mode_t umask_now = ::umask(027);
  images::make_cache_directory();
  ::umask(umask_now);
  struct stat status {};
  ASSERT_EQ(::stat((cache.path() / "made").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0750u);

  // A plain file in its place stays and later stores fail silently.
  std::ofstream(cache.path() / "plain") << "x";
  images::cache_location = (cache.path() / "plain").string() + "/";
  images::make_cache_directory();
  EXPECT_TRUE(std::filesystem::is_regular_file(cache.path() / "plain"));
  fake.serve_listing("aww", reply_with(one_image(fetched_link)));
  EXPECT_EQ(ask("aww"), fetched_link);
}

class UnreadableEntry : public ImagesTest, public ::testing::WithParamInterface<bool> {};

// A fresh entry that cannot be read (here a directory in its place) is reported, not fetched.
TEST_P(UnreadableEntry, PrintsTheReadErrorAndAnswersNothing) {
  const bool redditbooru = GetParam();
  if (redditbooru) images::redditbooru_sources = {"aww"};
  std::filesystem::create_directory(entry("aww"));
  ::testing::internal::CaptureStdout();
  const std::string answer = ask("aww");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, "");
  EXPECT_EQ(console.rfind("Error reading from cached reddit file,  ", 0), 0u) << console;
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1);
  EXPECT_EQ(fake.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothSources, UnreadableEntry, ::testing::Bool(), [](const auto& named) {
  return named.param ? "Redditbooru" : "Subreddit";
});

TEST_F(ImagesTest, AChangedEntryIsReadAgainAndTheParsedCopiesAreBounded) {
  // Same size and an older time than the first body: only the entry's identity tells them apart.
  const std::string first = one_image("https://i.redd.it/first.jpg");
  const std::string second = one_image("https://i.redd.it/other.jpg");
  ASSERT_EQ(first.size(), second.size());
  write_entry("aww", first, 60s);
  EXPECT_EQ(ask("aww"), "https://i.redd.it/first.jpg");
  EXPECT_EQ(ask("aww"), "https://i.redd.it/first.jpg");
  write_entry("aww", second, 120s);
  EXPECT_EQ(ask("aww"), "https://i.redd.it/other.jpg");
  // A fetched listing is kept parsed as it is stored.
  fake.serve_listing("cats", reply_with(one_image(fetched_link)));
  EXPECT_EQ(ask("cats"), fetched_link);
  std::filesystem::remove(entry("cats"));
  EXPECT_EQ(ask("cats"), fetched_link);  // gone from disk: fetched again, not served from memory
  EXPECT_EQ(fake.request_count(), 2u);

  for (int i = 0; i < 40; ++i) {
    const std::string word = "word" + std::to_string(i);
    write_entry(word, one_image(cached_link));
    EXPECT_EQ(ask(word), cached_link) << word;
  }
  EXPECT_LE(images::memoised_listings(), settings::listing_memo_entries);
}

TEST_F(ImagesTest, ConcurrentRequestsForOneWordLeaveOneWholeEntry) {
  // Writers store two different bodies; readers that come while writers still store must only
  // ever see one of them whole.
  const std::string large = read_fixture("reddit-listing-100.json");
  const std::string small = one_image(fetched_link);
  fake.serve_in_turn("www.reddit.com", listing_target("aww"),
                     {reply_with(large), reply_with(small)});
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 8; ++i) answers.push_back(start_request("aww"));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(entry("aww")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 8; ++i) answers.push_back(start_request("aww"));

  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_NE(answer.get(), "");
  }
  const std::string stored = read_entry("aww");
  EXPECT_TRUE(stored == large || stored == small) << stored.size() << " bytes";
  EXPECT_EQ(cache_files(), std::vector<std::string>{"aww"});
}

}  // namespace
}  // namespace marzipan::testing
