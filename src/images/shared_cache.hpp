#pragma once
// The cache shared by every process pointed at one Redis: listings under one key per source and
// word, each stored with its fetch time; a short lock per word so one process fetches it; Reddit's
// app-only token; and the hold after Reddit's rate limit. Every failed command counts as an error,
// prints at most one line a minute, and leaves the caller to go on without the shared state.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "images/cache.hpp"
#include "net/redis.hpp"
#include "util/loop.hpp"

namespace marzipan::images {

using SystemTime = std::chrono::system_clock::time_point;

// What leads a stored listing: "marzipan-listing 1 FETCHED LENGTH STAMP\n", FETCHED in Unix
// milliseconds, LENGTH the body's bytes, STAMP the storing process's mark of this version. The
// stamp ends in "/escaped" or "/raw": whether the listing was fetched on the route where Reddit
// escapes & < > and " in its texts; a stamp without either comes from an older process.
struct EntryHeader {
  SystemTime fetched;
  std::size_t length = 0;
  std::string stamp;
  std::size_t size = 0;  // of the header itself
};
// The longest header there is; reading this much of a value gives its header.
inline constexpr std::size_t entry_header_limit = 96;

std::string encode_entry(SystemTime fetched, std::string_view stamp, std::string_view body);
// The header at the start of `value`, when it has one.
std::optional<EntryHeader> decode_entry_header(std::string_view value);
// The body of `value` when it is one whole entry: its header, then exactly LENGTH bytes.
std::optional<std::string_view> decode_entry_body(std::string_view value,
                                                  const EntryHeader& header);
// What `stamp` says of its listing's links: escaped, raw, or nothing (not said).
std::optional<bool> links_escaped_by(std::string_view stamp);

class SharedCache {
 public:
  SharedCache(const boost::asio::any_io_executor& executor, net::RedisEndpoint endpoint,
              std::string prefix, net::RedisLimits limits = {});

  // The listing of `word` from `source` ("subreddit", "redditbooru").
  std::string listing_key(std::string_view source, std::string_view word) const;
  std::string key(std::string_view name) const;  // the prefix and `name`

  enum class Outcome { absent, found, failed };
  struct Entry {
    Outcome outcome = Outcome::absent;
    SystemTime fetched{};
    Listing listing;  // parsed, or remembered from an earlier read of the same version
    std::optional<bool> links_escaped;  // as its stamp says
  };
  // The entry under `key`: its header read first, and the whole value only when its version is
  // not remembered parsed. A value that is no whole entry is absent.
  util::loop::Task<Entry> listing(std::string key) const;
  // Stores `body` as fetched now, kept `ttl`, and remembers `parsed` as its listing.
  util::loop::Task<void> store_listing(std::string key, std::string body, Listing parsed,
                                       std::chrono::milliseconds ttl,
                                       bool links_escaped = false) const;

  enum class Lock { taken, held, failed };
  // SET NX with a stamp of this taking: taken by this call, held by another, or not known.
  util::loop::Task<Lock> lock(std::string key, std::chrono::milliseconds ttl) const;
  // Deletes the lock only while it holds this process's stamp: one that expired may be
  // another's by now.
  util::loop::Task<void> unlock(std::string key) const;
  // Releases every lock this process holds (the stop's last step).
  util::loop::Task<void> release_locks() const;

  // A plain value (the token, the hold): nothing when absent or when the command failed.
  util::loop::Task<std::optional<std::string>> value(std::string key) const;
  util::loop::Task<void> set_value(std::string key, std::string value,
                                   std::chrono::milliseconds ttl) const;
  util::loop::Task<void> remove(std::string key) const;

  // The fleet's memory of adult subreddits: one sorted set of names, each scored by when it was
  // last seen, holding at most `capacity` names seen within `life`.
  util::loop::Task<void> remember_adult(std::string name, SystemTime seen, std::size_t capacity,
                                        std::chrono::hours life) const;
  // When `name` was last seen adult; nothing when it was not, or the command failed.
  util::loop::Task<std::optional<SystemTime>> adult_seen(std::string name) const;

 private:
  util::loop::Task<void> release(std::string key, std::string stamp) const;

  net::RedisClient client_;
  std::string prefix_;
  net::RedisScript release_;
  // The locks this process holds, by key: the stamps they were taken with. On the loop's thread.
  mutable std::unordered_map<std::string, std::string> held_locks_;
  // The listings read or stored lately, parsed, by the version of their entry.
  mutable Memo memo_;
  // When the last error line was printed: at most one a minute.
  mutable std::optional<std::chrono::steady_clock::time_point> last_error_line_;
};

}  // namespace marzipan::images
