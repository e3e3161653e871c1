// The response cache as requests see it: freshness, removal of stale entries, stores and reads.
#include "images/cache.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "images/defaults.hpp"
#include "images/images.hpp"
#include "images/metrics.hpp"
#include "images_fixture.hpp"
#include "net/defaults.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/prometheus_text.hpp"
#include "support/test_loop.hpp"
#include "util/metrics.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;

// The planted entry and the fake's reply carry different links, so the answer alone tells whether
// a request was served from disk or fetched.
const std::string cached_link = "https://i.redd.it/cached.jpg";
const std::string fetched_link = "https://i.redd.it/fetched.jpg";

// A single post with an image hint and no domain leaves the draw one candidate, so tests can
// expect an exact link instead of one of several.
std::string one_image(const std::string& url) { return listing("1", {{"image", "", url}}); }

// Every post's own link in a listing.
std::vector<std::string> post_urls(const std::string& listing_body) {
  std::vector<std::string> urls;
  const auto document = boost::json::parse(listing_body);
  // at() throws when a member is missing, so a fixture of the wrong shape fails the test instead
  // of giving an empty list.
  for (const auto& child : document.at("data").at("children").as_array())
    urls.emplace_back(child.at("data").at("url").as_string());
  return urls;
}

TEST_F(ImagesTest, AWordIsFetchedOnceWithinTheCacheTime) {
  const std::string body = read_fixture("reddit-listing-100.json");
  fake.serve_listing("aww", reply_with(body));
  // The umask belongs to the whole process, so it is pinned for the two requests and then put
  // back. With 022 the expected mode is exact: 0666 without the bits of 022 is 0644.
  const mode_t umask_now = ::umask(022);
  const std::string first = ask("aww");
  const std::string second = ask("aww");
  ::umask(umask_now);

  // Two answers and one request: the second came from the entry the first had stored.
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(read_entry("aww"), body);
  EXPECT_EQ(cache_files(), std::vector<std::string>{"aww"});  // no temporary file left behind
  struct stat status {};
  ASSERT_EQ(::stat(entry("aww").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // Each request draws at random from the listing's hundred posts, so the two answers may differ;
  // all that can be asked is that each is a link of that listing.
  const auto urls = post_urls(body);
  for (const auto& answer : {first, second}) {
    EXPECT_NE(answer, "");
    EXPECT_NE(std::find(urls.begin(), urls.end(), answer), urls.end()) << answer;
  }
}

struct Freshness {
  const char* name;
  // Taken off the present time by write_entry, so -5h gives an entry dated five hours ahead, which
  // still counts as fresh.
  std::chrono::seconds age;
  bool fresh;
};

// Printed by name, so the test names stay the same from run to run.
void PrintTo(const Freshness& c, std::ostream* out) { *out << c.name; }

class EntryAge : public ImagesTest, public ::testing::WithParamInterface<Freshness> {};

// Each age is checked three ways: the link answered, the number of requests, and the body on disk
// afterwards. A stale entry must be replaced by the fetched body, a fresh one left as it was.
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

  // The failed fetch has nothing to store, so an empty directory shows that the stale entry went
  // without waiting for a replacement.
  EXPECT_EQ(ask("aww"), "");
  EXPECT_GE(fake.request_count(), 1u);
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(ImagesTest, WordsThatCannotBeFileNamesTouchNothing) {
  // A real file is planted at a/b, so a word wrongly used as a path would find a fresh entry and
  // answer cached_link instead of nothing.
  std::filesystem::create_directory(entry("a"));
  write_entry("a/b", one_image(cached_link));
  // The length 3 is given for the last word because a string built from the literal alone would
  // end at the zero byte and be just "a".
  for (const std::string& word :
       std::vector<std::string>{"a/b", ".", "..", "/", std::string("a\0b", 3)}) {
    EXPECT_EQ(ask(word), "") << word;
  }
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(read_entry("a/b"), one_image(cached_link));
  // cache_files does not descend into directories, so the planted file shows only as its directory
  // "a".
  EXPECT_EQ(cache_files(), std::vector<std::string>{"a"});
}

TEST_F(ImagesTest, AWordTooLongForAFileNameIsFetchedEveryTime) {
  // Common file systems allow 255 bytes in a name, so an entry of 300 cannot be made. Unlike the
  // words with slashes or dots, this one is still looked up; it just costs a request each time.
  const std::string word(300, 'a');
  fake.serve_listing(word, reply_with(one_image(fetched_link)));
  EXPECT_EQ(ask(word), fetched_link);
  EXPECT_EQ(ask(word), fetched_link);
  EXPECT_EQ(fake.request_count(), 2u);
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(ImagesTest, WithoutACacheDirectoryRequestsStillWork) {
  // The directory is never made here, so both stores fail. The second request proves that nothing
  // was kept, in memory either, that could answer in place of the missing entry.
  config.cache_location = (cache.path() / "missing").string() + "/";
  fake.serve_listing("aww", reply_with(one_image(fetched_link)));
  EXPECT_EQ(ask("aww"), fetched_link);
  EXPECT_EQ(ask("aww"), fetched_link);
  EXPECT_EQ(fake.request_count(), 2u);
}

TEST_F(ImagesTest, TheCacheDirectoryIsMadeOnlyWhenAbsent) {
  config.cache_location = (cache.path() / "made").string() + "/";
  // The mode follows the umask: 0777 without the bits of 027 is 0750. The umask is restored at
  // once, as it would change the files of later tests.
  const mode_t umask_now = ::umask(027);
  images::make_cache_directory(config.cache_location);
  ::umask(umask_now);
  struct stat status {};
  ASSERT_EQ(::stat((cache.path() / "made").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0750u);

  // A plain file in its place stays; later stores fail and the answers are still given.
  std::ofstream(cache.path() / "plain") << "x";
  config.cache_location = (cache.path() / "plain").string() + "/";
  images::make_cache_directory(config.cache_location);
  EXPECT_TRUE(std::filesystem::is_regular_file(cache.path() / "plain"));
  fake.serve_listing("aww", reply_with(one_image(fetched_link)));
  EXPECT_EQ(ask("aww"), fetched_link);
}

// The link kind shows that the type of the link's target counts, not that of the link itself.
enum class EntryKind { directory, fifo, link_to_fifo };

struct Unreadable {
  const char* name;
  // Makes the word a redditbooru source, so the lookup goes the gallery way instead of the
  // subreddit way; both must report an unreadable entry alike.
  bool redditbooru;
  EntryKind kind;
};

void PrintTo(const Unreadable& c, std::ostream* out) { *out << c.name; }

class UnreadableEntry : public ImagesTest, public ::testing::WithParamInterface<Unreadable> {};

// A fresh entry that is no regular file is reported at once, not fetched; a FIFO without a
// writer never holds the request.
TEST_P(UnreadableEntry, PrintsTheReadErrorAndAnswersNothing) {
  const Unreadable& c = GetParam();
  if (c.redditbooru) config.redditbooru_sources = {"aww"};
  const TemporaryDirectory elsewhere;
  switch (c.kind) {
    case EntryKind::directory: std::filesystem::create_directory(entry("aww")); break;
    case EntryKind::fifo: ASSERT_EQ(::mkfifo(entry("aww").c_str(), 0600), 0); break;
    case EntryKind::link_to_fifo:
      ASSERT_EQ(::mkfifo((elsewhere.path() / "fifo").c_str(), 0600), 0);
      std::filesystem::create_symlink(elsewhere.path() / "fifo", entry("aww"));
      break;
  }
  ::testing::internal::CaptureStdout();
  const std::string answer = ask("aww");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, "");
  EXPECT_EQ(console.rfind("Error reading from cached reddit file,  ", 0), 0u) << console;
  EXPECT_NE(console.find("not a regular file"), std::string::npos) << console;
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1);
  EXPECT_EQ(fake.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnreadableEntry,
    ::testing::Values(Unreadable{"DirectorySubreddit", false, EntryKind::directory},
                      Unreadable{"DirectoryRedditbooru", true, EntryKind::directory},
                      Unreadable{"FifoSubreddit", false, EntryKind::fifo},
                      Unreadable{"FifoRedditbooru", true, EntryKind::fifo},
                      Unreadable{"LinkToAFifo", false, EntryKind::link_to_fifo}),
    [](const auto& named) { return std::string(named.param.name); });

TEST_F(ImagesTest, AnEntryLongerThanAnyAnswerIsFetchedAgainAndReplaced) {
  // The padding alone is as long as the limit, so the body takes the entry over it. Trailing
  // spaces are valid JSON, so without a check of the length the entry would parse and answer
  // cached_link.
  write_entry("aww", one_image(cached_link) + std::string(net::defaults::response_body_limit, ' '));
  fake.serve_listing("aww", reply_with(one_image(fetched_link)));
  EXPECT_EQ(ask("aww"), fetched_link);
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(read_entry("aww"), one_image(fetched_link));
}

// Sets the times of `path` itself, a symbolic link included, to `age` ago.
void age_of(const std::filesystem::path& path, std::chrono::seconds age) {
  const auto then = std::chrono::system_clock::now() - age;
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch());
  // The first time is the access time, the second the modification time. Both are cut to whole
  // seconds, so the file comes out up to a second older than asked, never younger.
  const timespec times[2] = {{since_epoch.count(), 0}, {since_epoch.count(), 0}};
  // Without AT_SYMLINK_NOFOLLOW the link's target would be aged and the link itself would stay
  // new. That is why write_entry's last_write_time, which follows links, will not do here.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  // A directory is listed in no particular order, so both sides of a comparison are sorted first.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ImagesTest, TheSweepRemovesOnlyStaleFilesOfTheBotsOwn) {
  const TemporaryDirectory elsewhere;
  std::ofstream(elsewhere.path() / "target") << "not the bot's";
  age_of(elsewhere.path() / "target", 4h);
  struct Planted {
    std::string name;
    std::chrono::seconds age;
  };
  // Each name stands for one rule: entries go by age, temporaries named "partial " go by age too,
  // so one just written, perhaps still in use by a store, stays. A file whose name is not of the
  // bot's making stays however old it is.
  const std::vector<Planted> files = {{"fresh", 1h},
                                      {"stale", 4h},
                                      {"partial 12-3", 4h},
                                      {"partial 12-4", 0s},
                                      {"someone's notes", 4h}};
  for (const Planted& file : files) write_entry(file.name, "{}", file.age);
  // Old things that are no regular file: left alone, never followed.
  std::filesystem::create_symlink(elsewhere.path() / "target", entry("link"));
  age_of(entry("link"), 4h);
  std::filesystem::create_directory(entry("directory"));
  write_entry("directory/inside", "{}", 4h);
  // Done after the file inside is written, because creating that file sets the directory's own
  // modification time to now.
  age_of(entry("directory"), 4h);
  ASSERT_EQ(::mkfifo(entry("fifo").c_str(), 0600), 0);
  age_of(entry("fifo"), 4h);

  // These files hold two bytes each, so what goes here goes for its age; the size limit has its
  // own test.
  images::sweep_cache(config.cache_location, images::defaults::cache_size_limit);
  EXPECT_EQ(sorted(cache_files()),
            sorted({"fresh", "partial 12-4", "someone's notes", "link", "directory", "fifo"}));
  EXPECT_TRUE(std::filesystem::exists(entry("directory/inside")));
  EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "target"));
}

TEST_F(ImagesTest, TheSweepHoldsTheEntriesUnderTheSizeLimitOldestFirst) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::string> kept;
  };
  // Three entries of 1000 bytes. At a limit of 3000 all fit, so a total equal to the limit is
  // allowed. At 2999 the oldest goes, leaving 2000. At 1500 the middle one goes as well, leaving
  // 1000. At 0 even the newest goes.
  const std::vector<Case> cases = {{"AllFit", 3000, {"newest", "middle", "oldest"}},
                                   {"OneTooMany", 2999, {"newest", "middle"}},
                                   {"RoomForOne", 1500, {"newest"}},
                                   {"Nothing", 0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture and so one directory; what an earlier case kept would otherwise
    // count towards the next total.
    for (const auto& file : std::filesystem::directory_iterator(cache.path()))
      std::filesystem::remove(file.path());
    write_entry("middle", std::string(1000, 'm'), 2h);
    write_entry("newest", std::string(1000, 'n'), 1h);
    // Only one second older than "middle", and written last, so the order of removal must come
    // from the modification times and not from the order of writing. All three are under three
    // hours old, so age removes none of them.
    write_entry("oldest", std::string(1000, 'o'), 2h + 1s);
    images::sweep_cache(config.cache_location, c.limit);
    EXPECT_EQ(sorted(cache_files()), sorted(c.kept));
  }
}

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
  EXPECT_LE(state()->memo.size(), images::defaults::listing_memo_entries);
}

TEST_F(ImagesTest, ConcurrentRequestsForOneWordLeaveOneWholeEntry) {
  // Writers store two different bodies; readers that come while writers still store must only
  // ever see one of them whole.
  const std::string large = read_fixture("reddit-listing-100.json");
  // The two bodies differ greatly in length, so a short one written over a long one, or a part of
  // the long one, would not equal either.
  const std::string small = one_image(fetched_link);
  fake.serve_in_turn("www.reddit.com", listing_target("aww"),
                     {reply_with(large), reply_with(small)});
  std::vector<std::future<std::string>> answers;
  // The requests are started without waiting for any answer, so that their fetches and stores
  // overlap.
  for (int i = 0; i < 8; ++i) answers.push_back(start_request("aww"));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The second eight start once an entry is there to be read. The deadline keeps a store that
  // never happens from hanging the test.
  while (!std::filesystem::exists(entry("aww")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 8; ++i) answers.push_back(start_request("aww"));

  for (auto& answer : answers) {
    // get() would block for ever on a request that hangs, so the wait with its limit must come
    // first.
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_NE(answer.get(), "");
  }
  const std::string stored = read_entry("aww");
  EXPECT_TRUE(stored == large || stored == small) << stored.size() << " bytes";
  EXPECT_EQ(cache_files(), std::vector<std::string>{"aww"});
}

double store_failures() {
  images::register_metrics(testing::test_executor());
  return sample_value(util::metrics::exposition_text(testing::test_executor()),
                      "marzipan_cache_store_failures_total")
      .value_or(-1);
}

enum class Directory { usable, a_plain_file, missing };

struct FailingStore {
  const char* name;
  Directory directory;
  // Empty when the directory itself makes the store fail, as with a plain file or a missing
  // directory.
  std::optional<images::StoreFailure> injected;  // a step made to fail in a usable directory
  // The log line after its fixed beginning: the step that failed, a colon and the system's text
  // for the error.
  std::string line;
  std::vector<std::string> left;  // the files of the test's directory afterwards
};

void PrintTo(const FailingStore& c, std::ostream* out) { *out << c.name; }

class FailingStores : public ImagesTest, public ::testing::WithParamInterface<FailingStore> {};

// Three lookups, three failed stores: every answer given, every failure counted, one line.
TEST_P(FailingStores, AreCountedAndPrintedOnceAndTheAnswersStillGiven) {
  const FailingStore& c = GetParam();
  if (c.directory == Directory::a_plain_file) {
    std::ofstream(entry("plain")) << "x";
    config.cache_location = entry("plain").string() + "/";
  }
  if (c.directory == Directory::missing) config.cache_location = entry("missing").string() + "/";
  faults.store = c.injected;
  const std::vector<std::string> words = {"aww", "cats", "dogs"};
  for (const auto& word : words) fake.serve_listing(word, reply_with(one_image(fetched_link)));
  const double failures_before = store_failures();

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (const auto& word : words) EXPECT_EQ(ask(word), fetched_link) << word;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "not a console line";
  EXPECT_THAT(log,
              ::testing::EndsWith(" [WARNING] cache: storing an entry failed: " + c.line + "\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(store_failures(), failures_before + 3);
  EXPECT_EQ(sorted(cache_files()), sorted(c.left));  // no temporary left behind
}

// A step paired with the error it is to fail with. The line is built from both: write with ENOSPC
// gives "writing the temporary file: No space left on device".
const images::StoreFailure disk_full{images::StoreStep::write, ENOSPC};
const images::StoreFailure read_only{images::StoreStep::create, EROFS};
const images::StoreFailure sync_error{images::StoreStep::sync, EIO};
const images::StoreFailure directory_sync_error{images::StoreStep::sync_directory, EIO};

INSTANTIATE_TEST_SUITE_P(
    Failures, FailingStores,
    ::testing::Values(FailingStore{"CacheIsAPlainFile",
                                   Directory::a_plain_file,
                                   std::nullopt,
                                   "creating a temporary file: Not a directory",
                                   {"plain"}},
                      FailingStore{"NoCacheDirectory",
                                   Directory::missing,
                                   std::nullopt,
                                   "creating a temporary file: No such file or directory",
                                   {}},
                      FailingStore{"DiskFull",
                                   Directory::usable,
                                   disk_full,
                                   "writing the temporary file: No space left on device",
                                   {}},
                      FailingStore{"ReadOnly",
                                   Directory::usable,
                                   read_only,
                                   "creating a temporary file: Read-only file system",
                                   {}},
                      FailingStore{"SyncFails",
                                   Directory::usable,
                                   sync_error,
                                   "syncing the temporary file: Input/output error",
                                   {}},
                      // The entries are in place; only their survival of a crash is in doubt.
                      FailingStore{"DirectorySyncFails",
                                   Directory::usable,
                                   directory_sync_error,
                                   "syncing the cache directory: Input/output error",
                                   {"aww", "cats", "dogs"}}),
    [](const auto& named) { return std::string(named.param.name); });

using TimedFailure = std::pair<images::StoreFailure, std::chrono::seconds>;

// Whether each failure, at its time from now, gets its line.
std::vector<bool> lines_due(const std::vector<TimedFailure>& failures) {
  images::StoreFailureLines lines;
  std::vector<bool> due;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [failure, at] : failures) due.push_back(lines.due(failure, start + at));
  return due;
}

TEST_F(ImagesTest, EachKindOfStoreFailurePrintsAtMostOneLineAMinute) {
  const images::StoreFailure full_on_sync{images::StoreStep::sync, ENOSPC};
  EXPECT_EQ(lines_due({{disk_full, 0s},
                       {disk_full, 59s},
                       {read_only, 1s},     // another step and error
                       {full_on_sync, 2s},  // the same error, another step
                       {disk_full, 60s},
                       {disk_full, 61s},
                       {read_only, 59s},
                       {read_only, 61s}}),
            (std::vector<bool>{true, false, true, true, true, false, false, true}));
}

// An entry that tells whether it is whole: its word, its number, a run of bytes as long as the
// number says, and an end mark.
std::string storm_body(const std::string& word, int n) {
  return word + "|" + std::to_string(n) + "|" +
         std::string(static_cast<std::size_t>(n % 50) * 97, 'x') + "|end";
}

bool whole_storm_entry(const std::string& word, const std::string& body) {
  const auto first = body.find('|');
  const auto second = body.find('|', first + 1);
  // An empty or cut body ends here. With no bar at all, first + 1 wraps round to 0 and the second
  // search finds nothing either.
  if (first == std::string::npos || second == std::string::npos || body.substr(0, first) != word)
    return false;
  const int n = std::stoi(body.substr(first + 1, second - first - 1));
  // Building the body anew from its number checks the length, the filling and the end mark in one
  // comparison.
  return body == storm_body(word, n);
}

// A process killed (SIGKILL) in the middle of a storm of stores, many times over, leaves every
// entry whole: the old one or the new one, never a part.
TEST(CacheStores, AKillInTheMiddleOfAStormOfStoresLeavesEveryEntryWhole) {
  const TemporaryDirectory cache;
  const std::string location = cache.path().string() + "/";
  const std::vector<std::string> words = {"aww", "cats", "dogs", "birds", "moescape", "pics"};
  for (int round = 0; round < 20; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      for (int n = 0; n < 100000; ++n) {
        const std::string& word = words[static_cast<std::size_t>(n) % words.size()];
        (void)images::store_cache_entry(location, word, storm_body(word, n + round * 7));
        const char stored = 1;
        if (::write(progress[1], &stored, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(progress[1]);
    // Killed after a different number of stores each round, while it is making the next one.
    const int stores_before_kill = 3 + round * 5;
    int seen = 0;
    char got[64];
    while (seen < stores_before_kill) {
      pollfd wait{progress[0], POLLIN, 0};
      if (::poll(&wait, 1, 10000) <= 0) break;
      const auto count = ::read(progress[0], got, sizeof got);
      if (count <= 0) break;
      seen += static_cast<int>(count);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the storm ended before the kill";
    EXPECT_GE(seen, stores_before_kill) << round;
    for (const auto& file : std::filesystem::directory_iterator(cache.path())) {
      const std::string name = file.path().filename().string();
      if (name.starts_with("partial ")) continue;  // a temporary, never read as an entry
      std::ifstream in(file.path(), std::ios::binary);
      const std::string body((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      EXPECT_TRUE(whole_storm_entry(name, body)) << "round " << round << ": " << name << " holds "
                                                 << body.size() << " bytes: " << body.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace marzipan::testing
