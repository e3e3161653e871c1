// A lookup answered from a fresh listing, from the cache directory and from a Redis on the
// loopback (its version remembered parsed, and a new version each time), with the 100-post
// listing. Reports the median time per lookup.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "images/images.hpp"
#include "images/shared_cache.hpp"
#include "net/redis.hpp"
#include "support/fake_reddit.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_loop.hpp"

namespace {

using namespace marzipan;
using namespace std::chrono_literals;

struct Setup {
  Setup() {
    fake.aim(env);
    env.set("NO_PROXY", "127.0.0.1");
    body = testing::read_fixture("reddit-listing-100.json");
    fake.serve_listing("aww", testing::FakeReply{.body = body});
    images::Config on_disk;
    on_disk.cache_location = cache.path().string() + "/";
    disk = images::Images(std::move(on_disk));
    images::Config shared;
    net::RedisEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = std::to_string(server.port());
    shared.shared = std::make_shared<images::SharedCache>(marzipan::testing::test_executor(),
                                                          endpoint, "bench:");
    redis = images::Images(std::move(shared));
  }
  testing::TemporaryDirectory cache;
  testing::FakeReddit fake;
  testing::RedisServer server;
  testing::ScopedEnv env;
  std::string body;
  images::Images disk{images::Config{}};
  images::Images redis{images::Config{}};
};

Setup& setup() {
  static Setup instance;
  return instance;
}

double median_microseconds(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

std::string timed_lookup(const images::Images& lookup, std::vector<double>& samples) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = boost::asio::co_spawn(marzipan::testing::test_loop(), lookup.get_image("aww"),
                                      boost::asio::use_future);
  if (answer.wait_for(30s) != std::future_status::ready) return {};
  std::string link = answer.get();
  samples.push_back(
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  return link;
}

void measure(benchmark::State& state, const images::Images& lookup, bool new_version_each_time) {
  Setup& s = setup();
  std::vector<double> ignored;
  timed_lookup(lookup, ignored);  // fetched once and stored
  const std::size_t requests_before = s.fake.request_count();
  std::vector<double> samples;
  int version = 0;
  for (auto _ : state) {
    if (new_version_each_time) {
      state.PauseTiming();
      s.server.command({"SET", "bench:subreddit:aww",
                        images::encode_entry(std::chrono::system_clock::now(),
                                             "v" + std::to_string(++version), s.body)});
      state.ResumeTiming();
    }
    if (timed_lookup(lookup, samples).empty()) state.SkipWithError("no answer");
  }
  if (s.fake.request_count() != requests_before) state.SkipWithError("a fresh entry was fetched");
  state.counters["median_us"] = median_microseconds(samples);
}

void FreshHitFromDisk(benchmark::State& state) { measure(state, setup().disk, false); }
BENCHMARK(FreshHitFromDisk)->UseRealTime()->Iterations(2000);

void FreshHitFromRedis(benchmark::State& state) { measure(state, setup().redis, false); }
BENCHMARK(FreshHitFromRedis)->UseRealTime()->Iterations(2000);

// Another process stored a new version before every lookup: read whole and parsed again.
void FreshHitFromRedisNewVersion(benchmark::State& state) { measure(state, setup().redis, true); }
BENCHMARK(FreshHitFromRedisNewVersion)->UseRealTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
