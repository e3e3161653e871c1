#pragma once
// What the bot counts for its operator: Prometheus metrics, served by the status listener when one
// is configured. Each loop has its own registry (loop state, like the pool), named by an executor
// of that loop, into which each layer registers its own families (its metrics.hpp) once per loop.
// Counting is cheap and may be done from any thread; label values are fixed sets, so nothing from
// the network can grow the number of series.
#include <boost/asio/any_io_executor.hpp>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/loop.hpp"

namespace marzipan::util::metrics {

using Executor = boost::asio::any_io_executor;  // names the loop whose registry counts

// The registry of `on`'s loop.
prometheus::Registry& registry(const Executor& on);

// A layer's families in `on`'s registry, made from it on first use: `Families` is built from a
// prometheus::Registry& and keeps pointers to its children, so a count is one atomic add.
template <class Families>
Families& families(const Executor& on) {
  struct Registered {
    std::once_flag once;
    std::optional<Families> value;
  };
  auto& held = loop::of_loop<Registered>(on);
  std::call_once(held.once, [&] { held.value.emplace(registry(on)); });
  return *held.value;
}

prometheus::Counter* counter(prometheus::Registry& registry, const std::string& name,
                             const std::string& help);
prometheus::Gauge* gauge(prometheus::Registry& registry, const std::string& name,
                         const std::string& help);
prometheus::Histogram* histogram(prometheus::Registry& registry, const std::string& name,
                                 const std::string& help,
                                 prometheus::Histogram::BucketBoundaries buckets);
prometheus::Family<prometheus::Counter>& counter_family(prometheus::Registry& registry,
                                                        const std::string& name,
                                                        const std::string& help);

// One child per label value, in the order of `values` (the order of the enum they stand for).
template <std::size_t N>
std::array<prometheus::Counter*, N> labelled(prometheus::Family<prometheus::Counter>& family,
                                             const std::string& label,
                                             const std::array<std::string_view, N>& values) {
  std::array<prometheus::Counter*, N> children{};
  for (std::size_t i = 0; i < N; ++i) children[i] = &family.Add({{label, std::string(values[i])}});
  return children;
}

// The position of an enum's value among its label values.
template <class Enum>
std::size_t index(Enum value) {
  return static_cast<std::size_t>(value);
}

double seconds(std::chrono::steady_clock::duration duration);

// The whole registry in Prometheus's text exposition format, version 0.0.4, with the process's
// resident memory and CPU seconds.
std::string exposition_text(const Executor& on);

}  // namespace marzipan::util::metrics
