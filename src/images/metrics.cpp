#include "images/metrics.hpp"

namespace marzipan::images {
namespace {

constexpr std::array<std::string_view, 2> source_names = {"redditbooru", "subreddit"};
constexpr std::array<std::string_view, 5> outcome_names = {"cache_hit", "fetched", "not_found",
                                                           "error", "stale"};

struct Families {
  explicit Families(prometheus::Registry& registry)
      : cache_store_failures(
            util::metrics::counter(registry, "marzipan_cache_store_failures_total",
                                   "Cache stores that failed; the lookups were still answered.")),
        age_restricted_withheld(util::metrics::counter(
            registry, "marzipan_age_restricted_withheld_total",
            "Age-restricted posts passed over in draws for channels that do not admit them.")),
        // In the order of SharedCacheEvent.
        shared_cache{
            util::metrics::counter(
                registry, "marzipan_shared_cache_hits_total",
                "Listing lookups answered from a fresh entry of the shared cache."),
            util::metrics::counter(registry, "marzipan_shared_cache_misses_total",
                                   "Listing lookups the shared cache held no fresh entry for."),
            util::metrics::counter(
                registry, "marzipan_shared_cache_lock_waits_total",
                "Lookups that waited for another process's fetch of the same word."),
            util::metrics::counter(registry, "marzipan_shared_cache_errors_total",
                                   "Shared cache commands that failed; the lookups went on without "
                                   "them."),
        } {
    auto& lookups = util::metrics::counter_family(registry, "marzipan_image_lookups_total",
                                                  "Image lookups, by source and outcome.");
    for (std::size_t s = 0; s < source_names.size(); ++s)
      for (std::size_t o = 0; o < outcome_names.size(); ++o)
        image_lookups[s][o] = &lookups.Add(
            {{"source", std::string(source_names[s])}, {"outcome", std::string(outcome_names[o])}});
  }

  std::array<std::array<prometheus::Counter*, outcome_names.size()>, source_names.size()>
      image_lookups{};
  prometheus::Counter* cache_store_failures;
  prometheus::Counter* age_restricted_withheld;
  std::array<prometheus::Counter*, 4> shared_cache;
};

Families& families(const util::metrics::Executor& on) {
  return util::metrics::families<Families>(on);
}

}  // namespace

void count_image_lookup(const util::metrics::Executor& on, ImageSource source,
                        ImageOutcome outcome) {
  families(on)
      .image_lookups[util::metrics::index(source)][util::metrics::index(outcome)]
      ->Increment();
}

void count_cache_store_failure(const util::metrics::Executor& on) {
  families(on).cache_store_failures->Increment();
}

void count_age_restricted_withheld(const util::metrics::Executor& on, std::size_t posts) {
  families(on).age_restricted_withheld->Increment(static_cast<double>(posts));
}

void count_shared_cache(const util::metrics::Executor& on, SharedCacheEvent event) {
  families(on).shared_cache[util::metrics::index(event)]->Increment();
}

void register_metrics(const util::metrics::Executor& on) { families(on); }

}  // namespace marzipan::images
