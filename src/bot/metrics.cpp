#include "bot/metrics.hpp"

namespace marzipan::bot {
namespace {

constexpr std::array<std::string_view, 4> command_names = {"coin", "roll", "source", "image"};
constexpr std::array<std::string_view, 3> command_source_names = {"prefix", "mention", "slash"};
constexpr std::array<std::string_view, 3> answer_outcome_names = {"ok", "failed", "expired"};

struct Families {
  explicit Families(prometheus::Registry& registry)
      : commands(util::metrics::labelled(
            util::metrics::counter_family(registry, "marzipan_commands_total",
                                          "Commands handled, by kind."),
            "kind", command_names)),
        commands_by_source(util::metrics::labelled(
            util::metrics::counter_family(registry, "marzipan_commands_by_source_total",
                                          "Commands handled, by how they came."),
            "source", command_source_names)),
        interaction_callbacks(util::metrics::labelled(
            util::metrics::counter_family(registry, "marzipan_interaction_callbacks_total",
                                          "Interaction callbacks, by outcome."),
            "outcome", answer_outcome_names)),
        interaction_follow_ups(util::metrics::labelled(
            util::metrics::counter_family(registry, "marzipan_interaction_follow_ups_total",
                                          "Edits of deferred interaction answers, by outcome."),
            "outcome", answer_outcome_names)) {}

  std::array<prometheus::Counter*, command_names.size()> commands;
  std::array<prometheus::Counter*, command_source_names.size()> commands_by_source;
  std::array<prometheus::Counter*, answer_outcome_names.size()> interaction_callbacks;
  std::array<prometheus::Counter*, answer_outcome_names.size()> interaction_follow_ups;
};

Families& families(const util::metrics::Executor& on) {
  return util::metrics::families<Families>(on);
}

}  // namespace

void count_command(const util::metrics::Executor& on, CommandKind kind, CommandSource source) {
  Families& f = families(on);
  f.commands[util::metrics::index(kind)]->Increment();
  f.commands_by_source[util::metrics::index(source)]->Increment();
}

void count_interaction_callback(const util::metrics::Executor& on, Callback outcome) {
  families(on).interaction_callbacks[util::metrics::index(outcome)]->Increment();
}

void count_interaction_follow_up(const util::metrics::Executor& on, FollowUp outcome) {
  families(on).interaction_follow_ups[util::metrics::index(outcome)]->Increment();
}

void register_metrics(const util::metrics::Executor& on) { families(on); }

}  // namespace marzipan::bot
