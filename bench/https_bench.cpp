// The HTTPS client against a local TLS server through the CONNECT proxy, as the bot reaches
// Reddit and Discord: the 100-post listing on a kept-alive connection (plain and gzip), a request
// on a new connection (tunnel and handshake included), small REST-like posts one after another,
// and bursts of posts all in flight at once. Each reports the median time per request.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "net/https.hpp"
#include "support/connect_proxy.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "support/test_loop.hpp"
#include "support/tls_server.hpp"
#include "util/loop.hpp"

namespace {

using namespace marzipan;
using namespace std::chrono_literals;

// One exchange, run to its end on the test loop.
net::Response perform(net::Request request) {
  return marzipan::testing::run(net::fetch(std::move(request)));
}

struct Setup {
  Setup() {
    for (const char* name : {"https_proxy", "no_proxy", "NO_PROXY", "SSL_CERT_DIR"})
      env.unset(name);
    env.set("HTTPS_PROXY", proxy.url()).set("SSL_CERT_FILE", testing::test_ca().ca_file.string());
  }
  std::string listing = testing::read_fixture("reddit-listing-100.json");
  testing::TlsServer server{[this](const testing::HttpRequest& request) {
    if (request.target.starts_with("/r/aww/"))
      return testing::HttpReply{.body = listing, .gzip = request.target.ends_with("gzip")};
    return testing::HttpReply{.body = R"({"id":"1"})"};
  }};
  testing::ConnectProxy proxy{server.port()};
  testing::ScopedEnv env;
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

// Nanoseconds the loop's thread has spent on a CPU so far: the client's own share of a request,
// apart from the server's and the proxy's threads.
long long loop_cpu_ns() {
  static const long loop_thread = [] {
    std::promise<long> id;
    boost::asio::post(marzipan::testing::test_executor(),
                      [&id] { id.set_value(::syscall(SYS_gettid)); });
    return id.get_future().get();
  }();
  std::ifstream stat("/proc/self/task/" + std::to_string(loop_thread) + "/schedstat");
  long long on_cpu = 0;
  stat >> on_cpu;
  return on_cpu;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

void timed(benchmark::State& state, const std::function<net::Request(long)>& request_for,
           std::size_t expected_body) {
  setup();
  std::vector<double> samples;
  long round = 0;
  const long long cpu_before = loop_cpu_ns();
  for (auto _ : state) {
    const net::Request request = request_for(round++);
    const auto start = std::chrono::steady_clock::now();
    const net::Response response = perform(request);
    samples.push_back(since(start));
    if (!response.ok() || response.body.size() != expected_body) {
      state.SkipWithError(("bad answer: " + response.error).c_str());
      break;
    }
  }
  state.counters["median_us"] = median_microseconds(samples);
  state.counters["loop_cpu_us"] = static_cast<double>(loop_cpu_ns() - cpu_before) / 1e3 /
                                  static_cast<double>(std::max<long>(round, 1));
}

void ListingKeptAlive(benchmark::State& state) {
  const std::size_t size = setup().listing.size();
  perform({.url = "https://www.reddit.com/r/aww/.json"});  // the connection is made here
  timed(
      state, [](long) { return net::Request{.url = "https://www.reddit.com/r/aww/.json"}; }, size);
}
BENCHMARK(ListingKeptAlive)->UseRealTime()->Iterations(500);

void ListingKeptAliveGzip(benchmark::State& state) {
  const std::size_t size = setup().listing.size();
  perform({.url = "https://www.reddit.com/r/aww/.json?gzip"});
  timed(
      state, [](long) { return net::Request{.url = "https://www.reddit.com/r/aww/.json?gzip"}; },
      size);
}
BENCHMARK(ListingKeptAliveGzip)->UseRealTime()->Iterations(500);

// Every request names another port, so none finds a pooled connection: the proxy tunnel and the
// TLS handshake are in each figure.
void NewConnection(benchmark::State& state) {
  timed(
      state,
      [](long round) {
        return net::Request{.url = "https://discord.com:" + std::to_string(20000 + round) +
                                   "/api/v6/gateway"};
      },
      10);
}
BENCHMARK(NewConnection)->UseRealTime()->Iterations(300);

net::Request small_post() {
  return {.method = "POST",
          .url = "https://discord.com/api/v6/channels/1/messages",
          .headers = {{"Authorization", "Bot secret"}, {"Content-Type", "application/json"}},
          .body = R"({"content":"You rolled 4."})"};
}

void PostsOneAfterAnother(benchmark::State& state) {
  perform(small_post());
  timed(
      state, [](long) { return small_post(); }, 10);
}
BENCHMARK(PostsOneAfterAnother)->UseRealTime()->Iterations(2000);

// `state.range(0)` routes at once on the loop, each a coroutine sending its posts one after
// another, as the REST queue does in a burst over many channels.
void PostBurst(benchmark::State& state) {
  setup();
  constexpr std::size_t posts_per_route = 20;
  const auto routes = static_cast<std::size_t>(state.range(0));
  std::vector<double> samples;
  const long long cpu_before = loop_cpu_ns();
  for (auto _ : state) {
    struct Shared {
      std::size_t left;
      bool all_ok = true;
      std::promise<void> done;
    };
    auto shared = std::make_shared<Shared>();
    shared->left = routes;
    auto finished = shared->done.get_future();
    const auto start = std::chrono::steady_clock::now();
    boost::asio::post(marzipan::testing::test_executor(), [shared, routes] {
      for (std::size_t i = 0; i < routes; ++i) {
        boost::asio::co_spawn(
            marzipan::testing::test_executor(),
            [shared]() -> util::loop::Task<void> {
              for (std::size_t post = 0; post < posts_per_route; ++post) {
                const net::Response response = co_await net::fetch(small_post());
                shared->all_ok &= response.ok();
              }
              if (--shared->left == 0) shared->done.set_value();
            },
            boost::asio::detached);
      }
    });
    if (finished.wait_for(60s) != std::future_status::ready || !shared->all_ok) {
      state.SkipWithError("a post of the burst failed");
      break;
    }
    samples.push_back(since(start) / static_cast<double>(routes * posts_per_route));
  }
  // Per post; the names match the other benchmarks', which one table needs.
  state.counters["median_us"] = median_microseconds(samples);
  state.counters["loop_cpu_us"] =
      static_cast<double>(loop_cpu_ns() - cpu_before) / 1e3 /
      static_cast<double>(std::max<std::size_t>(samples.size() * routes * posts_per_route, 1));
}
BENCHMARK(PostBurst)->Arg(8)->Arg(50)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
