// The picture lookup's counts, each moving its own series.
#include "images/metrics.hpp"

#include <gtest/gtest.h>

#include "support/metrics_cases.hpp"

namespace marzipan::images {
namespace {

const util::metrics::Executor& on() { return testing::metrics_loop(); }

TEST(ImagesMetrics, EachCallMovesItsOwnSeries) {
  testing::expect_each_moves_its_series(
      register_metrics,
      {
          {"image from cache",
           [] { count_image_lookup(on(), ImageSource::subreddit, ImageOutcome::cache_hit); },
           R"(marzipan_image_lookups_total{outcome="cache_hit",source="subreddit"})"},
          {"image not found",
           [] { count_image_lookup(on(), ImageSource::redditbooru, ImageOutcome::not_found); },
           R"(marzipan_image_lookups_total{outcome="not_found",source="redditbooru"})"},
          {"stale listing answered",
           [] { count_image_lookup(on(), ImageSource::subreddit, ImageOutcome::stale); },
           R"(marzipan_image_lookups_total{outcome="stale",source="subreddit"})"},
          {"cache store failed", [] { count_cache_store_failure(on()); },
           "marzipan_cache_store_failures_total"},
          {"restricted posts withheld", [] { count_age_restricted_withheld(on(), 3); },
           "marzipan_age_restricted_withheld_total", 3},
          {"shared cache hit", [] { count_shared_cache(on(), SharedCacheEvent::hit); },
           "marzipan_shared_cache_hits_total"},
          {"shared cache miss", [] { count_shared_cache(on(), SharedCacheEvent::miss); },
           "marzipan_shared_cache_misses_total"},
          {"shared cache lock wait", [] { count_shared_cache(on(), SharedCacheEvent::lock_wait); },
           "marzipan_shared_cache_lock_waits_total"},
          {"shared cache error", [] { count_shared_cache(on(), SharedCacheEvent::error); },
           "marzipan_shared_cache_errors_total"},
      });
}

}  // namespace
}  // namespace marzipan::images
