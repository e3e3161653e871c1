#include "app/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace marzipan {

void console_line(std::initializer_list<std::string_view> operands) {
  std::string line;
  bool first = true;
  for (auto operand : operands) {
    if (!first) line += ' ';
    first = false;
    line += operand;
  }
  line += '\n';
  // One write per line, so that lines of concurrent tasks never interleave.
  static std::mutex console;
  std::lock_guard lock(console);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void stop_abnormally(std::string_view context, std::string_view error) {
  std::fwrite(context.data(), 1, context.size(), stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
  // Ends at once, as the bot's orderly stop does: the event loop may be running, and the
  // process's static objects must not be destroyed under it.
  std::_Exit(2);
}

void stop_on_bad_setting(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace marzipan
