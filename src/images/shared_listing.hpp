#pragma once
// One fetch per word: the first lookup of a word that is not cached fetches its listing, and the
// lookups of that word that come while it runs wait for it and share what it found, instead of
// each asking the service again.
#include <chrono>
#include <cstddef>
#include <string>

#include "images/cache.hpp"
#include "util/loop.hpp"

namespace marzipan::images {

// What one lookup of a word's listing came to.
struct Found {
  Listing listing;          // nothing: none could be had
  bool from_cache = false;  // read from a fresh entry rather than fetched
};

// The listing of `sub`: its fresh entry in `cache_location` when there is one (a stale one is
// removed first, on the pool), else what `fetch` gives, whose body is then stored as the entry.
// While one lookup of `sub` does this, the others of that word wait for it, each at most
// `wait_limit`, and share its result; a waiter past its limit, and every waiter of a lookup that
// fails, is cancelled or throws, gets nothing. `fetch` runs only in the lookup that goes first.
// The others are answered before the store, so they never wait for the disk.
loop::Task<Found> shared_listing(std::string cache_location, std::string sub,
                                 std::chrono::milliseconds wait_limit, loop::Task<Fetched> fetch);

// The words being looked up now (tests); each leaves when its lookup ends.
std::size_t lookups_in_flight();

}  // namespace marzipan::images
