#include "images/shared_listing.hpp"

#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>

#include "images/images.hpp"
#include "images/metrics.hpp"
#include "images/shared_cache.hpp"
#include "images/state.hpp"
#include "util/loop.hpp"
#include "util/pending.hpp"

namespace marzipan::images {
namespace {

// The lookup that goes first: its word's place while it runs, one answer for every waiter.
using Leading = Lookups::Leader;

// Past the limit the waiter gets nothing; the first lookup goes on for the others.
util::loop::Task<Found> wait_for(std::shared_ptr<Images::State> images, std::string key,
                                 std::chrono::milliseconds wait_limit) {
  const util::loop::Pending<Found> result = images->lookups.result_of(key);
  if (co_await result.ready_by(std::chrono::steady_clock::now() + wait_limit))
    co_return result.value();
  co_return Found{};
}

using SystemClock = std::chrono::system_clock;

// How often a lookup waiting for another process's fetch looks for its entry.
constexpr auto shared_poll_interval = std::chrono::milliseconds(50);

bool fresh_at(SystemClock::time_point fetched, SystemClock::time_point now) {
  return now - fetched <= cache_time;
}

// `found`, given to the lookups waiting in this process.
Found given(Leading* leading, Found found) {
  leading->give(found);
  return found;
}

// The disk cache: the entry when fresh, else the fetch, or the stale entry when that fails.
util::loop::Task<Found> from_directory(std::shared_ptr<Images::State> images, ListingStore store,
                                       std::string sub, util::loop::Task<Fetched> fetch,
                                       Leading* leading) {
  const EntryState state =
      co_await util::loop::on_pool(entry_state, store.cache_location, sub, store.stale_if_error);
  if (state.entry && state.fresh) {
    // Awaited apart from the braces: GCC 12 miscompiles a co_await inside a braced initializer.
    Listing listing = co_await cached_listing(images, store.cache_location, sub, *state.entry);
    const Found found{std::move(listing), true, false, store.links_escaped};
    leading->give(found);
    co_return found;
  }
  Fetched fetched = co_await std::move(fetch);
  if (state.entry && refresh_failed(store, fetched)) {
    // The failed body does not replace the stale entry, which answers instead.
    Listing stale = co_await cached_listing(images, store.cache_location, sub, *state.entry);
    if (stale) {
      const Found found{std::move(stale), true, true, store.links_escaped};
      leading->give(found);
      co_return found;
    }
  }
  const Found found{fetched.listing, false, false, fetched.links_escaped};
  leading->give(found);
  if (fetched.body_to_store)
    co_await store_listing(std::move(images), std::move(store.cache_location), std::move(sub),
                           std::move(*fetched.body_to_store), fetched.listing);
  co_return found;
}

// The shared cache: a fresh entry, else the word's lock and the fetch, else waiting for the
// entry of the process that holds the lock, up to the limit.
util::loop::Task<Found> from_shared(ListingStore store, std::string sub,
                                    std::chrono::milliseconds wait_limit,
                                    util::loop::Task<Fetched> fetch, Leading* leading) {
  const SharedCache& cache = *store.shared;
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::string key = cache.listing_key(store.source, sub);
  const std::string lock_key = cache.key("lock:" + store.source + ":" + sub);
  SharedCache::Entry entry = co_await cache.listing(key);
  if (entry.outcome == SharedCache::Outcome::found && fresh_at(entry.fetched, SystemClock::now())) {
    count_shared_cache(executor, SharedCacheEvent::hit);
    co_return given(leading, Found{std::move(entry.listing), true, false,
                                   entry.links_escaped.value_or(store.links_escaped)});
  }
  count_shared_cache(executor, SharedCacheEvent::miss);
  // Within this process's allowance, whatever time to live the process that stored it gave it.
  const bool within_allowance =
      store.stale_if_error.count() > 0 &&
      SystemClock::now() - entry.fetched <= cache_time + store.stale_if_error;
  Listing stale = within_allowance ? entry.listing : nullptr;
  const bool stale_escaped = entry.links_escaped.value_or(store.links_escaped);
  bool usable = entry.outcome != SharedCache::Outcome::failed;
  bool locked = false;
  if (usable) {
    SharedCache::Lock lock = co_await cache.lock(lock_key, wait_limit);
    if (lock == SharedCache::Lock::held) {
      count_shared_cache(executor, SharedCacheEvent::lock_wait);
      boost::asio::steady_timer timer(executor);
      const auto give_up = std::chrono::steady_clock::now() + wait_limit;
      while (lock == SharedCache::Lock::held && std::chrono::steady_clock::now() < give_up) {
        timer.expires_after(shared_poll_interval);
        co_await timer.async_wait(util::loop::use_tuple);
        SharedCache::Entry stored = co_await cache.listing(key);
        if (stored.outcome == SharedCache::Outcome::found &&
            fresh_at(stored.fetched, SystemClock::now()))
          co_return given(leading, Found{std::move(stored.listing), true, false,
                                         stored.links_escaped.value_or(store.links_escaped)});
        if (stored.outcome == SharedCache::Outcome::failed) break;
        // The holder may have ended without storing: then this lookup takes its place.
        lock = co_await cache.lock(lock_key, wait_limit);
      }
    }
    locked = lock == SharedCache::Lock::taken;
    usable = lock != SharedCache::Lock::failed;
  }
  Fetched fetched = co_await std::move(fetch);
  if (stale && refresh_failed(store, fetched)) {
    const Found found = given(leading, Found{std::move(stale), true, true, stale_escaped});
    if (locked) co_await cache.unlock(lock_key);
    co_return found;
  }
  const Found found = given(leading, Found{fetched.listing, false, false, fetched.links_escaped});
  if (fetched.body_to_store && usable)
    co_await cache.store_listing(
        key, std::move(*fetched.body_to_store), fetched.listing,
        std::chrono::duration_cast<std::chrono::milliseconds>(cache_time + store.stale_if_error),
        fetched.links_escaped);
  if (locked) co_await cache.unlock(lock_key);
  co_return found;
}

}  // namespace

ListingStore listing_store(const Config& config, std::string source,
                           bool (*is_listing)(const util::json::Document&), bool links_escaped) {
  return ListingStore{config.cache_location, config.shared, std::move(source),
                      config.stale_if_error, is_listing,    links_escaped};
}

bool refresh_failed(const ListingStore& store, const Fetched& fetched) {
  return !fetched.listing || fetched.refused ||
         (store.is_listing != nullptr && !store.is_listing(*fetched.listing));
}

util::loop::Task<Found> shared_listing(std::shared_ptr<Images::State> images,
                                       std::string cache_location, std::string sub,
                                       std::chrono::milliseconds wait_limit,
                                       util::loop::Task<Fetched> fetch) {
  ListingStore store;
  store.cache_location = std::move(cache_location);
  co_return co_await shared_listing(std::move(images), std::move(store), std::move(sub), wait_limit,
                                    std::move(fetch));
}

util::loop::Task<Found> shared_listing(std::shared_ptr<Images::State> images, ListingStore store,
                                       std::string sub, std::chrono::milliseconds wait_limit,
                                       util::loop::Task<Fetched> fetch) {
  // A lookup here may wait for the lock of another process, then fetch itself.
  std::string key =
      store.shared ? "shared\n" + store.source + ":" + sub : store.cache_location + sub;
  Lookups& lookups = images->lookups;
  if (lookups.running(key))
    co_return co_await wait_for(std::move(images), std::move(key),
                                store.shared ? 2 * wait_limit : wait_limit);
  // The state outlives the lookup's place in it: `images` is held until the end.
  Leading leading(lookups, std::move(key), Found{});
  if (store.shared)
    co_return co_await from_shared(std::move(store), std::move(sub), wait_limit, std::move(fetch),
                                   &leading);
  co_return co_await from_directory(images, std::move(store), std::move(sub), std::move(fetch),
                                    &leading);
}

}  // namespace marzipan::images
