#include "util/log.hpp"

#include <atomic>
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

// Process-wide like standard error itself: every part writes through it, from any thread.
std::atomic<LogLevel> least_written{LogLevel::error};

}  // namespace

void set_log_level(LogLevel least) { least_written.store(least, std::memory_order_relaxed); }

LogLevel log_level() { return least_written.load(std::memory_order_relaxed); }

void log(LogLevel level, std::string_view component, std::string_view text) {
  if (static_cast<int>(level) > static_cast<int>(log_level())) return;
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
