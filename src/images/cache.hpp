#pragma once
// The response cache shared by both image sources: one file per word in the cache directory, no
// index, no lock. Stores are atomic renames of a synced temporary file, so a reader (and a
// restart after a crash) sees the old entry or the whole new one. The file is the one truth; a
// parsed copy of recent entries is kept in memory, keyed by the entry's identity, so a repeated
// request for a fresh entry skips reading and parsing it again.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "images/images.hpp"
#include "images/metrics.hpp"
#include "net/https.hpp"
#include "util/json_path.hpp"
#include "util/loop.hpp"

namespace marzipan::images {

// Which file an entry is, in which version: a rewrite or a replacement changes it.
struct EntryIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::timespec modified{};
  std::string version{};  // of a shared-cache entry: its key and the stamp of its store
  bool operator==(const EntryIdentity& other) const;
};

// A parsed listing, shared by the memo and the requests drawing from it.
using Listing = std::shared_ptr<const util::json::Document>;

// Whether `sub` can name one file inside the cache directory.
bool usable_as_file_name(std::string_view sub);

// `link` when it may be posted as it is; the empty text (nothing found) when it holds control
// characters.
std::string usable_link(std::string link);

// The identity of a fresh entry for `sub` in `cache_location`, or nothing; a stale one is removed
// on the way. Blocking: for the pool.
std::optional<EntryIdentity> fresh_entry(const std::string& cache_location, const std::string& sub);

// The entry of `sub`, fresh or stale but at most `stale_allowance` past its freshness; an older
// one is removed on the way. Blocking: for the pool.
struct EntryState {
  std::optional<EntryIdentity> entry;
  bool fresh = false;
};
EntryState entry_state(const std::string& cache_location, const std::string& sub,
                       std::chrono::seconds stale_allowance);

// Removes the entries stale for longer than `stale_allowance` and the bot's own stale
// temporaries, then the oldest entries until the rest hold at most `size_limit` bytes. Only
// regular files the bot writes are touched; symbolic links are never followed. Blocking: for
// the pool.
void sweep_cache(const std::string& cache_location, std::size_t size_limit,
                 std::chrono::seconds stale_allowance = std::chrono::seconds(0));

// "writing the temporary file: No space left on device".
std::string describe(const StoreFailure& failure);

struct StoreResult {
  std::optional<EntryIdentity> entry;   // the entry stored, when the rename was made
  std::optional<StoreFailure> failure;  // also set when only the directory's sync failed
};
// Replaces the entry with `body`: a temporary file written, synced and renamed over the entry,
// then the directory synced. When a step before the rename fails the old entry (or none) stays and
// the temporary is removed; `injected` makes its step fail as if for real. Blocking: for the pool.
StoreResult store_cache_entry(const std::string& cache_location, const std::string& sub,
                              std::string_view body,
                              std::optional<StoreFailure> injected = std::nullopt);

// When each kind of store failure (step and error) last had its log line. Bounded by the steps
// and the kernel's error numbers.
class StoreFailureLines {
 public:
  // Whether a failure at `now` gets its line: the first of its kind, then again once a minute
  // has passed since that kind's last line.
  bool due(const StoreFailure& failure, std::chrono::steady_clock::time_point now);

 private:
  std::map<std::pair<StoreStep, int>, std::chrono::steady_clock::time_point> last_;
};

// Parsed listings of recent entries, most recently used first, keyed by the entry's identity;
// at most defaults::listing_memo_entries of them, holding at most listing_memo_bytes.
class Memo {
 public:
  // The listing remembered for `identity`, or none.
  Listing remembered(const EntryIdentity& identity);
  void remember(const EntryIdentity& identity, Listing listing);
  std::size_t size() const { return held_.size(); }

 private:
  struct Held {
    EntryIdentity identity;
    Listing listing;
  };
  std::list<Held> held_;
  std::size_t bytes_ = 0;  // the sizes of the entries held
};

// The entry `cached` of `sub`, parsed (or remembered by `images`); a failed read prints its
// console line.
util::loop::Task<Listing> cached_listing(std::shared_ptr<Images::State> images,
                                         std::string cache_location, std::string sub,
                                         EntryIdentity cached);
// The whole answer to `request`, or nothing when none came; an unreadable body prints
// `reading_error` and the error.
util::loop::Task<std::optional<net::Response>> answer_to(net::Request request,
                                                         std::string reading_error);
// `body` parsed; for the pool.
Listing parse_listing(std::string_view body);

// A fetched listing and the body to keep as its entry (none: nothing is stored).
struct Fetched {
  Listing listing;
  std::optional<std::string> body_to_store;
  bool refused = false;        // the answer was an error status, whatever its body
  bool links_escaped = false;  // fetched where Reddit escapes & < > and " in its texts
};
// `body` parsed on the pool, kept to be stored.
util::loop::Task<Fetched> parsed_for_storing(std::string body);
// Stores `body` as the entry of `sub` (on the pool) and has `images` remember `parsed` as its
// listing. A failed store is counted and, at most once a minute for each kind, logged.
util::loop::Task<void> store_listing(std::shared_ptr<Images::State> images,
                                     std::string cache_location, std::string sub, std::string body,
                                     Listing parsed);

// Counts one lookup of `source` by how it ended, in `executor`'s loop: no listing at all, no
// picture in it, or a link from a cached or a fetched listing.
// A stale listing that answered for a failed refresh counts as stale.
void count_lookup(const boost::asio::any_io_executor& executor, ImageSource source, bool from_cache,
                  const Listing& listing, const std::string& link, bool stale = false);

}  // namespace marzipan::images
