#pragma once
// One fetch per word: the first lookup of a word that is not cached fetches its listing, and the
// lookups of that word that come while it runs wait for it and share what it found, instead of
// each asking the service again.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "images/cache.hpp"
#include "images/images.hpp"
#include "util/loop.hpp"
#include "util/pending.hpp"
#include "util/shared_fetch.hpp"

namespace marzipan::images {

class SharedCache;

// What one lookup of a word's listing came to.
struct Found {
  Listing listing;          // nothing: none could be had
  bool from_cache = false;  // read from an entry rather than fetched
  bool stale = false;       // a stale entry, answering for a refresh that failed
  // Whether its texts carry Reddit's legacy escaping of & < > and ", to be decoded once.
  bool links_escaped = false;
};

// Where the listings of one source are kept.
struct ListingStore {
  std::string cache_location;  // the cache directory, unless `shared` is set
  std::shared_ptr<SharedCache> shared{};
  std::string source{};  // the source's name in the shared cache's keys
  // How long past its freshness an entry answers when its refresh fails; 0: never.
  std::chrono::seconds stale_if_error{0};
  // Whether a fetched document is the source's listing; a refresh that gives none has failed.
  bool (*is_listing)(const util::json::Document&) = nullptr;
  // Whether this process's fetches are escaped, and so the entries it reads that do not say.
  bool links_escaped = false;
};

// The lookups under way by entry path, so that each cache directory has its own: the result of
// the lookup that went first, which the others of its word wait for. A word is here only while
// the lookup that went first runs.
using Lookups = util::SharedFetches<std::string, Found>;

// The store of `config` for `source`, whose fetches are escaped when `links_escaped`.
ListingStore listing_store(const Config& config, std::string source,
                           bool (*is_listing)(const util::json::Document&),
                           bool links_escaped = false);

// Whether `fetched` is a failed refresh: no answer, an error status, or a body that is no
// listing of `store`'s source.
bool refresh_failed(const ListingStore& store, const Fetched& fetched);

// The listing of `sub`: its fresh entry in `cache_location` when there is one (a stale one is
// removed first, on the pool), else what `fetch` gives, whose body is then stored as the entry.
// While one lookup of `sub` by `images` does this, the others of that word wait for it, each at
// most `wait_limit`, and share its result; a waiter past its limit, and every waiter of a lookup
// that fails, is cancelled or throws, gets nothing. `fetch` runs only in the lookup that goes
// first. The others are answered before the store, so they never wait for the disk.
util::loop::Task<Found> shared_listing(std::shared_ptr<Images::State> images,
                                       std::string cache_location, std::string sub,
                                       std::chrono::milliseconds wait_limit,
                                       util::loop::Task<Fetched> fetch);
// The same in `store`. With a stale allowance, a stale entry answers when the refresh fails (and
// is kept). With a shared cache, the process that takes the word's lock fetches and the others
// wait for its entry, up to `wait_limit`, then fetch themselves; a shared cache that fails makes
// the lookup a miss, fetched here.
util::loop::Task<Found> shared_listing(std::shared_ptr<Images::State> images, ListingStore store,
                                       std::string sub, std::chrono::milliseconds wait_limit,
                                       util::loop::Task<Fetched> fetch);

}  // namespace marzipan::images
