#include "images/shared_listing.hpp"

#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/pending.hpp"

namespace marzipan::images {
namespace {

// By entry path, so that each cache directory has its own: the result of the lookup that went
// first, which the others of its word wait for. Touched on the loop's thread only; a word is here
// only while the lookup that went first runs.
std::unordered_map<std::string, loop::Pending<Found>> in_flight;

// Held by the lookup that goes first: the word's place in the table while it runs, and one
// answer for every waiter on every way out, a fault or a cancellation included.
class Leading {
 public:
  explicit Leading(std::string key) : key_(std::move(key)), result_(in_flight[key_]) {}
  ~Leading() {
    give(Found{});
    in_flight.erase(key_);
  }
  Leading(const Leading&) = delete;
  Leading& operator=(const Leading&) = delete;

  void give(const Found& found) const { result_.set(found); }  // only the first counts

 private:
  std::string key_;
  loop::Pending<Found> result_;
};

// Past the limit the waiter gets nothing; the first lookup goes on for the others.
loop::Task<Found> wait_for(std::string key, std::chrono::milliseconds wait_limit) {
  const loop::Pending<Found> result = in_flight.at(key);
  if (co_await result.ready_by(std::chrono::steady_clock::now() + wait_limit))
    co_return result.value();
  co_return Found{};
}

}  // namespace

loop::Task<Found> shared_listing(std::string cache_location, std::string sub,
                                 std::chrono::milliseconds wait_limit, loop::Task<Fetched> fetch) {
  std::string key = cache_location + sub;
  if (in_flight.contains(key)) co_return co_await wait_for(std::move(key), wait_limit);
  Leading leading(std::move(key));
  const auto cached = co_await loop::on_pool(fresh_entry, cache_location, sub);
  if (cached) {
    // Awaited apart from the braces: GCC 12 miscompiles a co_await inside a braced initializer.
    Listing listing = co_await cached_listing(std::move(cache_location), std::move(sub), *cached);
    const Found found{std::move(listing), true};
    leading.give(found);
    co_return found;
  }
  Fetched fetched = co_await std::move(fetch);
  const Found found{fetched.listing, false};
  leading.give(found);
  if (fetched.body_to_store)
    co_await store_listing(std::move(cache_location), std::move(sub),
                           std::move(*fetched.body_to_store), fetched.listing);
  co_return found;
}

std::size_t lookups_in_flight() { return in_flight.size(); }

}  // namespace marzipan::images
