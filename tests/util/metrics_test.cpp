// The registry each loop keeps: a layer's families registered once per loop and counted apart
// per loop, exact under threads, and exposed in a text Prometheus's own parser accepts, with the
// process's memory and CPU.
#include "util/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>

#include "support/metrics_cases.hpp"
#include "support/prometheus_text.hpp"

namespace marzipan::util::metrics {
namespace {

using testing::metrics_loop;
using testing::sample_value;

// A layer's families as a layer writes them.
constexpr std::array<std::string_view, 2> colours = {"red", "blue"};
struct TestFamilies {
  explicit TestFamilies(prometheus::Registry& registry)
      : painted(labelled(counter_family(registry, "marzipan_test_painted_total", "Things painted."),
                         "colour", colours)),
        level(gauge(registry, "marzipan_test_level", "A level.")),
        wait(histogram(registry, "marzipan_test_wait_seconds", "A wait.", {0.1, 1})) {}
  std::array<prometheus::Counter*, 2> painted;
  prometheus::Gauge* level;
  prometheus::Histogram* wait;
};

TestFamilies& test_families(const Executor& on) { return families<TestFamilies>(on); }

TEST(Metrics, ALayersFamiliesAreMadeOncePerLoopAndCountedApart) {
  boost::asio::io_context other;
  const Executor elsewhere = other.get_executor();
  const std::string series = R"(marzipan_test_painted_total{colour="blue"})";
  EXPECT_EQ(&test_families(metrics_loop()), &test_families(metrics_loop()));
  const double before = testing::series_value(series);
  test_families(elsewhere).painted[1]->Increment(2);
  EXPECT_EQ(testing::series_value(series), before);
  EXPECT_EQ(sample_value(exposition_text(elsewhere), series), 2);
}

TEST(Metrics, CountsFromManyThreadsAtOnceAreExact) {
  const std::string series = R"(marzipan_test_painted_total{colour="red"})";
  test_families(metrics_loop());
  const double before = testing::series_value(series);
  constexpr int threads = 4;
  constexpr int each = 20000;
  std::vector<std::thread> counting;
  for (int t = 0; t < threads; ++t)
    counting.emplace_back([] {
      for (int i = 0; i < each; ++i) {
        test_families(metrics_loop()).painted[0]->Increment();
        test_families(metrics_loop()).wait->Observe(0.5);
      }
    });
  for (int i = 0; i < 50; ++i) exposition_text(metrics_loop());  // scrapes while the counts go on
  for (auto& thread : counting) thread.join();
  EXPECT_EQ(testing::series_value(series), before + threads * each);
}

TEST(Metrics, PrometheusOwnParserAcceptsTheTextWithTheProcessMetrics) {
  test_families(metrics_loop()).level->Set(3);
  const std::string text = exposition_text(metrics_loop());
  EXPECT_GT(sample_value(text, "process_resident_memory_bytes").value_or(0), 1e5);
  EXPECT_GT(sample_value(text, "process_cpu_seconds_total").value_or(0), 0);
  const auto parsed = testing::parse_with_prometheus_client(text);
  ASSERT_TRUE(parsed) << parsed.error() << "\n" << text;
  // The parser names a counter without its _total suffix.
  for (const std::string family :
       {"marzipan_test_painted counter", "marzipan_test_level gauge",
        "marzipan_test_wait_seconds histogram", "process_resident_memory_bytes gauge",
        "process_cpu_seconds counter"})
    EXPECT_NE(parsed.value().find(family + "\n"), std::string::npos) << family << " in\n"
                                                                     << parsed.value();
}

}  // namespace
}  // namespace marzipan::util::metrics
