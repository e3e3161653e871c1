#include "util/metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "util/loop.hpp"

namespace marzipan::util::metrics {

namespace {

// The standard process metrics, read from the kernel at each scrape.
class ProcessMetrics : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    return {family("process_resident_memory_bytes", "Resident memory size in bytes.",
                   prometheus::MetricType::Gauge, resident_bytes()),
            family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                   prometheus::MetricType::Counter, cpu_seconds())};
  }

 private:
  static prometheus::MetricFamily family(std::string name, std::string help,
                                         prometheus::MetricType type, double value) {
    prometheus::ClientMetric sample;
    if (type == prometheus::MetricType::Counter)
      sample.counter.value = value;
    else
      sample.gauge.value = value;
    return {std::move(name), std::move(help), type, {sample}};
  }

  static double resident_bytes() {
    // /proc/self/statm: total and resident size, in pages.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long total = 0, resident = 0;
    const int fields = std::fscanf(statm, "%lu %lu", &total, &resident);
    std::fclose(statm);
    if (fields != 2) return 0;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  }

  static double cpu_seconds() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    const auto time = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return time(usage.ru_utime) + time(usage.ru_stime);
  }
};

// The registry and the process's own metrics, of one loop.
struct Metrics {
  prometheus::Registry registry;
  ProcessMetrics process;
};

Metrics& metrics(const Executor& on) { return loop::of_loop<Metrics>(on); }

}  // namespace

prometheus::Registry& registry(const Executor& on) { return metrics(on).registry; }

prometheus::Family<prometheus::Counter>& counter_family(prometheus::Registry& registry,
                                                        const std::string& name,
                                                        const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

prometheus::Counter* counter(prometheus::Registry& registry, const std::string& name,
                             const std::string& help) {
  return &counter_family(registry, name, help).Add({});
}

prometheus::Gauge* gauge(prometheus::Registry& registry, const std::string& name,
                         const std::string& help) {
  return &prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

prometheus::Histogram* histogram(prometheus::Registry& registry, const std::string& name,
                                 const std::string& help,
                                 prometheus::Histogram::BucketBoundaries buckets) {
  return &prometheus::BuildHistogram().Name(name).Help(help).Register(registry).Add(
      {}, std::move(buckets));
}

double seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

std::string exposition_text(const Executor& on) {
  const Metrics& m = metrics(on);
  std::vector<prometheus::MetricFamily> families = m.registry.Collect();
  for (auto& family : m.process.Collect()) families.push_back(std::move(family));
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, families);
  return std::move(text).str();
}

}  // namespace marzipan::util::metrics
