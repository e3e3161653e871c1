#include "images/shared_listing.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace marzipan::images {
namespace {

// A lookup waiting for the one that goes first.
struct Waiter {
  explicit Waiter(const boost::asio::any_io_executor& executor) : wake(executor) {}
  boost::asio::steady_timer wake;
  std::optional<Found> answer;
};

struct InFlight {
  std::vector<std::shared_ptr<Waiter>> waiting;
  std::optional<Found> result;  // given, while the first lookup still stores the entry
};

// By entry path, so that each cache directory has its own. Touched on the loop's thread only;
// a word is here only while the lookup that went first runs.
std::unordered_map<std::string, InFlight> in_flight;

// Held by the lookup that goes first: the word's place in the table while it runs, and one
// answer for every waiter on every way out, a fault or a cancellation included.
class Leading {
 public:
  explicit Leading(std::string key) : key_(std::move(key)), entry_(&in_flight[key_]) {}
  ~Leading() {
    give(Found{});
    in_flight.erase(key_);
  }
  Leading(const Leading&) = delete;
  Leading& operator=(const Leading&) = delete;

  void give(const Found& found) {
    if (entry_->result) return;
    entry_->result = found;
    for (const auto& waiter : std::exchange(entry_->waiting, {})) {
      waiter->answer = found;
      waiter->wake.cancel();
    }
  }

 private:
  std::string key_;
  InFlight* entry_;  // stable: the map's nodes never move
};

loop::Task<Found> wait_for(std::string key, std::chrono::milliseconds wait_limit) {
  InFlight& entry = in_flight.at(key);
  if (entry.result) co_return *entry.result;
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  waiter->wake.expires_after(wait_limit);
  entry.waiting.push_back(waiter);
  co_await waiter->wake.async_wait(loop::use_tuple);
  if (waiter->answer) co_return *waiter->answer;
  // Past the limit: this waiter leaves the queue; the first lookup goes on for the others.
  if (const auto still = in_flight.find(key); still != in_flight.end())
    std::erase(still->second.waiting, waiter);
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
