#pragma once
// What the bot writes to its console.
#include <initializer_list>
#include <string_view>

namespace marzipan {

// One line on standard output: the operands separated by one space, then a line break. A context
// text that ends in a space therefore shows two spaces before the error.
void console_line(std::initializer_list<std::string_view> operands);

// Stops a failed start-up: `context` on standard output without a line break, `error` on standard
// error, exit status 2.
[[noreturn]] void stop_abnormally(std::string_view context, std::string_view error);

// Stops a start-up whose operator settings are malformed: `line` on standard error, exit
// status 2.
[[noreturn]] void stop_on_bad_setting(std::string_view line);

}  // namespace marzipan
