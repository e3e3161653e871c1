#pragma once
// What the parts of one picture lookup share between lookups, owned by its `Images`. Touched on
// the loop's thread only, so it needs no lock.
#include <utility>

#include "images/age_restricted.hpp"
#include "images/cache.hpp"
#include "images/images.hpp"
#include "images/reddit_oauth.hpp"
#include "images/shared_listing.hpp"

namespace marzipan::images {

struct Images::State {
  explicit State(Config configuration, Faults injected = {})
      : config(std::move(configuration)), faults(std::move(injected)) {}

  const Config config;
  const Faults faults;
  Memo memo;              // of the cache directory's entries
  Lookups lookups;        // the words being fetched now
  AdultSubreddits adult;  // known on this process
  RedditApi reddit;       // the token and the hold of Reddit's API
  StoreFailureLines store_failure_lines;
};

}  // namespace marzipan::images
