#pragma once
// The response cache shared by both image sources: one file per word in `cache_location`, no
// index, no lock. Stores are atomic renames, so a reader sees one whole body or none. The file is
// the one truth; a parsed copy of recent entries is kept in memory, keyed by the entry's identity,
// so a repeated request for a fresh entry skips reading and parsing it again.
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/https.hpp"
#include "util/json_path.hpp"
#include "util/lookup.hpp"
#include "util/loop.hpp"
#include "util/metrics.hpp"

namespace marzipan::images {

// Which file an entry is, in which version: a rewrite or a replacement changes it.
struct EntryIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::timespec modified{};
  bool operator==(const EntryIdentity& other) const;
};

// A parsed listing, shared by the memo and the requests drawing from it.
using Listing = std::shared_ptr<const json::Document>;

// Whether `sub` can name one file inside the cache directory.
bool usable_as_file_name(std::string_view sub);

// `link` when it may be posted as it is; the empty text (nothing found) when it holds control
// characters.
std::string usable_link(std::string link);

// The identity of a fresh entry for `sub`, or nothing; a stale one is removed on the way.
std::optional<EntryIdentity> fresh_entry(std::string_view sub);

// Removes the stale entries and the bot's own stale temporaries, then the oldest entries until
// the rest hold at most `size_limit` bytes. Only regular files the bot writes are touched;
// symbolic links are never followed. Blocking: for the pool.
void sweep_cache(std::size_t size_limit);

// Replaces the entry with `body`; the stored entry's identity, or nothing when the store failed
// (the old entry, or none, then stays; the failure is not reported). Blocking: for the pool.
std::optional<EntryIdentity> store_cache_entry(std::string_view sub, std::string_view body);

// The listing of `sub`: the fresh entry `cached` when there is one, else the response to
// `request`, stored as the entry. Failures print their console line (`reading_error` for an
// unreadable response) and give nothing. Parsing and file work run on the pool.
loop::Task<Listing> listing_of(std::string sub, std::optional<EntryIdentity> cached,
                               net::Request request, std::string_view reading_error);

// The pieces listing_of is made of, for a source that decides per answer what to store.
// The entry `cached`, parsed (or remembered); a failed read prints its console line.
loop::Task<Listing> cached_listing(std::string sub, EntryIdentity cached);
// The whole answer to `request`, or nothing when none came; an unreadable body prints
// `reading_error` and the error.
loop::Task<std::optional<net::Response>> answer_to(net::Request request,
                                                   std::string_view reading_error);
// `body` parsed; for the pool.
Listing parse_listing(std::string_view body);
// Stores `body` as the entry of `sub` (on the pool) and remembers `parsed` as its listing.
loop::Task<void> store_listing(std::string sub, std::string body, Listing parsed);
// `body` parsed and stored as the entry of `sub`.
loop::Task<Listing> store_and_parse(std::string sub, std::string body);

// Counts one lookup of `source` by how it ended: no listing at all, no picture in it, or a link
// from a cached or a fetched listing.
void count_lookup(metrics::ImageSource source, bool from_cache, const Listing& listing,
                  const std::string& link);

// The number of parsed listings held in memory (for tests).
std::size_t memoised_listings();

}  // namespace marzipan::images
