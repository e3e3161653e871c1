#pragma once
// Diagnostics of the running bot on standard error, for the operator reading the journal. The
// console (util/console_line.hpp) keeps only the bot's documented lines.
#include <string_view>

namespace marzipan {

// How much a line matters: error, something failed that the bot does not make good by itself;
// warning, a fault it works around (a retry, a reconnect, a dropped event); info, a notice.
enum class LogLevel { error, warning, info };

// The least important level written; lines below it are dropped. Error only until the entry
// point sets the operator's choice, once, before any other thread logs.
void set_log_level(LogLevel least);
LogLevel log_level();

// One line "2026/05/31 12:00:00 [WARNING] component: text": a date-and-time prefix, the level,
// the component; whole even when tasks write at once. Never carries a secret. Nothing below the
// level set.
void log(LogLevel level, std::string_view component, std::string_view text);

inline void log_error(std::string_view component, std::string_view text) {
  log(LogLevel::error, component, text);
}
inline void log_warning(std::string_view component, std::string_view text) {
  log(LogLevel::warning, component, text);
}
inline void log_info(std::string_view component, std::string_view text) {
  log(LogLevel::info, component, text);
}

}  // namespace marzipan
