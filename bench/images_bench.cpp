// Image requests: answered from a fresh cache entry of the 100-post listing (parsed and kept in
// memory, or read and parsed anew because the entry changed), and fetched from the fake Reddit
// over loopback. Each reports the median time per request.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "images/cache.hpp"
#include "images/images.hpp"
#include "support/fake_reddit.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_loop.hpp"
#include "util/loop.hpp"

namespace {

using namespace marzipan;
using namespace std::chrono_literals;

struct Setup {
  Setup() {
    fake.aim(env);
    images::Config images_config;
    images_config.cache_location = cache.path().string() + "/";
    lookup = images::Images(std::move(images_config));
    body = testing::read_fixture("reddit-listing-100.json");
    testing::FakeReply reply;
    reply.body = body;
    fake.serve_listing("aww", reply);
  }
  testing::TemporaryDirectory cache;
  testing::FakeReddit fake;
  testing::ScopedEnv env;
  std::string body;
  images::Images lookup{images::Config{}};
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Watches the cache directory for opens, so the bench can tell how often the entry was read.
class OpenCounter {
 public:
  explicit OpenCounter(const std::filesystem::path& directory)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Closes are watched too: the kernel merges identical events in a row, and an open followed
    // by a close never is one.
    if (fd_ >= 0) ::inotify_add_watch(fd_, directory.c_str(), IN_OPEN | IN_CLOSE);
  }
  ~OpenCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;
  bool valid() const { return fd_ >= 0; }

  // Opens of `name` since the last call.
  long take(const std::string& name) {
    long opens = 0;
    alignas(inotify_event) std::array<char, 65536> buffer{};
    for (int round = 0; round < 100000; ++round) {
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if ((event->mask & IN_OPEN) && event->len > 0 && name == event->name) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens;
  }

 private:
  int fd_;
};

double median_microseconds(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

std::string timed_request(std::vector<double>& samples) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = boost::asio::co_spawn(marzipan::testing::test_loop(),
                                      setup().lookup.get_image("aww"), boost::asio::use_future);
  if (answer.wait_for(30s) != std::future_status::ready) return {};
  std::string link = answer.get();
  samples.push_back(
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  return link;
}

// The entry is read and parsed once; every later request finds the parsed listing by the entry's
// status alone.
void FreshCacheRequestMemoised(benchmark::State& state) {
  Setup& s = setup();
  std::ofstream(s.cache.path() / "aww", std::ios::binary) << s.body;
  OpenCounter opens(s.cache.path());
  if (!opens.valid()) {
    state.SkipWithError("inotify unavailable");
    return;
  }
  const std::size_t requests_before = s.fake.request_count();
  std::vector<double> samples;
  long answered = 0;
  for (auto _ : state) {
    if (!timed_request(samples).empty()) ++answered;
  }
  const long entry_reads = opens.take("aww");
  if (s.fake.request_count() != requests_before) state.SkipWithError("a fresh entry was fetched");
  if (entry_reads != 1) state.SkipWithError("the entry was not read exactly once in all");
  state.counters["median_us"] = median_microseconds(samples);
  state.counters["answered"] = static_cast<double>(answered);
}
// At most a few thousand requests, well within the inotify queue.
BENCHMARK(FreshCacheRequestMemoised)->UseRealTime()->Iterations(2000);

// The entry changes before every request, so each one reads and parses it on the pool.
void FreshCacheRequestChangedEntry(benchmark::State& state) {
  Setup& s = setup();
  OpenCounter opens(s.cache.path());
  if (!opens.valid()) {
    state.SkipWithError("inotify unavailable");
    return;
  }
  const std::size_t requests_before = s.fake.request_count();
  std::vector<double> samples;
  long rewrites = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(s.cache.path() / "aww", std::ios::binary | std::ios::trunc) << s.body;
    std::filesystem::last_write_time(
        s.cache.path() / "aww",
        std::filesystem::file_time_type::clock::now() - std::chrono::seconds(++rewrites));
    opens.take("aww");
    state.ResumeTiming();
    if (timed_request(samples).empty()) state.SkipWithError("no answer");
    if (opens.take("aww") != 1) state.SkipWithError("the changed entry was not read again");
  }
  if (s.fake.request_count() != requests_before) state.SkipWithError("a fresh entry was fetched");
  state.counters["median_us"] = median_microseconds(samples);
}
BENCHMARK(FreshCacheRequestChangedEntry)->UseRealTime()->Iterations(300);

void ColdRequest(benchmark::State& state) {
  Setup& s = setup();
  const std::size_t requests_before = s.fake.request_count();
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(s.cache.path() / "aww");
    state.ResumeTiming();
    if (timed_request(samples).empty()) state.SkipWithError("no answer from the fake");
  }
  if (static_cast<benchmark::IterationCount>(s.fake.request_count() - requests_before) !=
      state.iterations())
    state.SkipWithError("not one fetch per request");
  state.counters["median_us"] = median_microseconds(samples);
}
BENCHMARK(ColdRequest)->UseRealTime()->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
