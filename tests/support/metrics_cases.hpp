#pragma once
// The shape of a layer's metrics test: a table of calls, each checked to move its own series by
// what it adds, on a loop of the tests' own whose registry the cases share.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <vector>

#include "support/prometheus_text.hpp"
#include "util/metrics.hpp"

namespace marzipan::testing {

inline const util::metrics::Executor& metrics_loop() {
  static boost::asio::io_context loop;
  static const util::metrics::Executor executor = loop.get_executor();
  return executor;
}

inline double series_value(const std::string& series) {
  return sample_value(util::metrics::exposition_text(metrics_loop()), series).value_or(-1);
}

struct MetricCase {
  const char* name;
  std::function<void()> count;
  std::string series;
  double added = 1;
};

// `register_layer`: the layer's registration, made first so that every series is there.
inline void expect_each_moves_its_series(void (*register_layer)(const util::metrics::Executor&),
                                         const std::vector<MetricCase>& cases) {
  register_layer(metrics_loop());
  for (const auto& c : cases) {
    const double before = series_value(c.series);
    ASSERT_GE(before, 0) << c.name << ": no series " << c.series << " in\n"
                         << util::metrics::exposition_text(metrics_loop());
    c.count();
    EXPECT_EQ(series_value(c.series), before + c.added) << c.name;
  }
}

}  // namespace marzipan::testing
