#include "util/console_line.hpp"

#include <cstdio>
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

}  // namespace marzipan
