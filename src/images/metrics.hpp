#pragma once
// The picture lookup's counts: lookups by source and outcome, the cache's failed stores, the
// restricted pictures passed over, and the shared cache's hits, misses, waits and errors.
#include <cstddef>

#include "util/metrics.hpp"

namespace marzipan::images {

enum class ImageSource { redditbooru, subreddit };
// stale: a stale listing answered because its refresh failed.
enum class ImageOutcome { cache_hit, fetched, not_found, error, stale };
void count_image_lookup(const util::metrics::Executor& on, ImageSource source,
                        ImageOutcome outcome);
// A cache store that failed (the answer was still given).
void count_cache_store_failure(const util::metrics::Executor& on);
// Age-restricted posts passed over in a draw because the channel does not admit them.
void count_age_restricted_withheld(const util::metrics::Executor& on, std::size_t posts);
// The shared cache: listing lookups it answered or not, lookups that waited for another
// process's fetch, and commands that failed (the lookup went on without it).
enum class SharedCacheEvent { hit, miss, lock_wait, error };
void count_shared_cache(const util::metrics::Executor& on, SharedCacheEvent event);

// Registers the lookup's families in `on`'s registry, so that /metrics lists them from the start.
void register_metrics(const util::metrics::Executor& on);

}  // namespace marzipan::images
