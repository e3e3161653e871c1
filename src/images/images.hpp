#pragma once
// Image lookup: a word becomes one picture link, from a redditbooru source or a subreddit, with
// listings cached on disk.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "images/defaults.hpp"
#include "images/reddit_app.hpp"
#include "util/loop.hpp"
#include "util/result.hpp"

namespace marzipan::images {

class SharedCache;

// What a lookup takes from outside: where the sources are, how long one request may take, where
// the cache is and which Reddit app asks the API. Built once at start-up; a test builds its own.
struct Config {
  std::string reddit_web_host{defaults::reddit_web_host};  // listings, feeds, the token endpoint
  std::string reddit_oauth_host{defaults::reddit_oauth_host};  // listings for a Reddit app
  std::string redditbooru_domain{defaults::redditbooru_domain};
  std::chrono::milliseconds request_timeout{defaults::image_request_timeout};
  // The cache directory, ending in "/"; an entry is this path followed by the word.
  std::string cache_location{defaults::cache_location};
  std::optional<RedditApp> reddit{};  // none: Reddit is asked logged out
  // The redditbooru source names, lower-cased, in the service's order.
  std::vector<std::string> redditbooru_sources{};
  // How long past its freshness a listing may still answer when its refresh fails; 0: never.
  std::chrono::seconds stale_if_error{0};
  // The cache shared with other processes, in place of the cache directory; none: the directory.
  std::shared_ptr<SharedCache> shared{};
};

// An entry at most this old is fresh.
inline constexpr std::chrono::seconds cache_time = defaults::cache_time;

// Why a start-up step failed: the context text the bot prints, and the error.
struct StartFailure {
  std::string context;
  std::string error;
};
template <class T>
using Started = Result<T, StartFailure>;

// Start-up: the redditbooru source list of the service at `config`, or why there is none
// ("Error getting redditbooru sources, " when no answer came, "Error reading response from
// redditbooru, " when its body could not be read).
util::loop::Task<Started<std::vector<std::string>>> load_redditbooru_sources(Config config);
// Start-up: makes the cache directory when it does not exist; failures are ignored.
void make_cache_directory(const std::string& cache_location);
// Start-up: sweeps the cache directory now and then hourly, on the loop (file work on the pool);
// entries stale for at most `stale_allowance` are kept.
void start_cache_sweeps(const boost::asio::any_io_executor& executor, std::string cache_location,
                        std::chrono::seconds stale_allowance = std::chrono::seconds(0));
// The step of a cache store that failed, and the error (errno) it failed with.
enum class StoreStep { create, write, sync, status, close, rename, sync_directory };
struct StoreFailure {
  StoreStep step;
  int error;
};

// Faults a lookup is made to meet, so that its handling of them can be watched.
struct Faults {
  // Every cache store fails at this step with this error, after the steps before it succeeded
  // for real.
  std::optional<StoreFailure> store{};
};

// Whether the channel a picture goes to admits age-restricted pictures; asked at most once per
// lookup, and only when the draw comes upon one. Empty: it never does.
using AdmitsRestricted = std::function<util::loop::Task<bool>()>;

// The picture lookup with everything it keeps between lookups: its configuration, the parsed
// listings held in memory, the words being fetched, the subreddits known to be adult, Reddit's
// token and holds, and the pacing of its store-failure lines. A copy shares all of it.
class Images {
 public:
  struct State;  // what the lookup's parts share (images/state.hpp)

  explicit Images(Config config, Faults faults = {});
  explicit Images(std::shared_ptr<State> state);

  const Config& config() const;

  // One picture link for `sub`, or the empty text: exactly one text on every path, a fault, an
  // exception and a cancellation included. An age-restricted picture qualifies only when `admits`
  // says so. Awaited on the loop; the task holds the state it needs.
  util::loop::Task<std::string> get_image(std::string sub, AdmitsRestricted admits = {}) const;

 private:
  std::shared_ptr<State> state_;
};

// Start-up in that order: the lookup of `config` with the redditbooru source list loaded, the
// cache directory made and its sweeps started; or why the source list could not be loaded.
util::loop::Task<Started<Images>> start(Config config);

}  // namespace marzipan::images
