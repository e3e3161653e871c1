#pragma once
// The bot's own counts: commands by kind and by how they came, and how interaction answers went.
#include "util/metrics.hpp"

namespace marzipan::bot {

enum class CommandKind { coin, roll, source, image };
// How a command came: a prefix message, a message beginning with the bot's mention, or an
// application command.
enum class CommandSource { prefix, mention, slash };
void count_command(const util::metrics::Executor& on, CommandKind kind,
                   CommandSource source = CommandSource::prefix);

// An interaction's callback, and the edit of a deferred answer, by how they ended.
enum class Callback { ok, failed, expired };
void count_interaction_callback(const util::metrics::Executor& on, Callback outcome);
enum class FollowUp { ok, failed, expired };
void count_interaction_follow_up(const util::metrics::Executor& on, FollowUp outcome);

// Registers the bot's families in `on`'s registry, so that /metrics lists them from the start.
void register_metrics(const util::metrics::Executor& on);

}  // namespace marzipan::bot
