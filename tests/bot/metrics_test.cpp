// The bot's counts, each moving its own series.
#include "bot/metrics.hpp"

#include <gtest/gtest.h>

#include "support/metrics_cases.hpp"

namespace marzipan::bot {
namespace {

const util::metrics::Executor& on() { return testing::metrics_loop(); }

TEST(BotMetrics, EachCallMovesItsOwnSeries) {
  testing::expect_each_moves_its_series(
      register_metrics,
      {
          {"coin", [] { count_command(on(), CommandKind::coin); },
           R"(marzipan_commands_total{kind="coin"})"},
          {"roll", [] { count_command(on(), CommandKind::roll); },
           R"(marzipan_commands_total{kind="roll"})"},
          {"source", [] { count_command(on(), CommandKind::source); },
           R"(marzipan_commands_total{kind="source"})"},
          {"image", [] { count_command(on(), CommandKind::image); },
           R"(marzipan_commands_total{kind="image"})"},
          {"by mention", [] { count_command(on(), CommandKind::roll, CommandSource::mention); },
           R"(marzipan_commands_by_source_total{source="mention"})"},
          {"callback expired", [] { count_interaction_callback(on(), Callback::expired); },
           R"(marzipan_interaction_callbacks_total{outcome="expired"})"},
          {"follow-up failed", [] { count_interaction_follow_up(on(), FollowUp::failed); },
           R"(marzipan_interaction_follow_ups_total{outcome="failed"})"},
      });
}

}  // namespace
}  // namespace marzipan::bot
