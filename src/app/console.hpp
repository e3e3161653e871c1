#pragma once
// What the bot writes to its console.
#include <string_view>

#include "util/console_line.hpp"

namespace marzipan::app {

// Stops a failed start-up: `context` on standard output without a line break, `error` on standard
// error, exit status 2.
[[noreturn]] void stop_abnormally(std::string_view context, std::string_view error);

// Stops a start-up whose operator settings are malformed: `line` on standard error, exit
// status 2.
[[noreturn]] void stop_on_bad_setting(std::string_view line);

}  // namespace marzipan::app
