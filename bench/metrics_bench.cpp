// What the metrics cost the bot: the counts one command makes on its way (its gateway event, its
// kind, its reply with the latency), and one scrape of the whole text.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>

#include "bot/metrics.hpp"
#include "discord/metrics.hpp"
#include "util/metrics.hpp"

namespace {

using namespace marzipan;

void BM_MetricsOfOneCommand(benchmark::State& state) {
  boost::asio::io_context loop(1);
  const util::metrics::Executor on = loop.get_executor();
  for (auto _ : state) {
    discord::count_gateway_event(on, "MESSAGE_CREATE");
    bot::count_command(on, bot::CommandKind::roll);
    discord::count_reply_sent(on, std::chrono::milliseconds(120));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsOfOneCommand);

void BM_MetricsScrape(benchmark::State& state) {
  boost::asio::io_context loop(1);
  const util::metrics::Executor on = loop.get_executor();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = util::metrics::exposition_text(on);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // A label rather than a counter: the CSV report wants every counter in every run.
  state.SetLabel(std::to_string(bytes) + " bytes of text");
}
BENCHMARK(BM_MetricsScrape);

}  // namespace

BENCHMARK_MAIN();
