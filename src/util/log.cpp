#include "util/log.hpp"

#include <cstdio>
#include <ctime>
#include <string>

namespace marzipan {
namespace {

std::string_view tag(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warning: return "WARNING";
    case LogLevel::info: return "INFO";
  }
  return "ERROR";
}

}  // namespace

void log(LogLevel level, std::string_view component, std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = stamp;
  line += " [";
  line += tag(level);
  line += "] ";
  line += component;
  line += ": ";
  line += text;
  line += '\n';
  // One write per line: standard error is unbuffered, and lines of concurrent tasks never
  // interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace marzipan
