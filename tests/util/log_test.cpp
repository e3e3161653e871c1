// The levelled log lines the operator reads in the journal.
#include "util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace marzipan {
namespace {

using ::testing::MatchesRegex;

TEST(Log, OneLineWithTimeLevelAndComponent) {
  ::testing::internal::CaptureStderr();
  log_error("gateway", "reconnecting failed: refused");
  log_warning("cache", "storing an entry failed: disk full");
  log_info("rest", "a request waits 5 s");
  std::istringstream lines(::testing::internal::GetCapturedStderr());
  const char* expected[] = {R"(\[ERROR\] gateway: reconnecting failed: refused)",
                            R"(\[WARNING\] cache: storing an entry failed: disk full)",
                            R"(\[INFO\] rest: a request waits 5 s)"};
  const std::string stamp = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";
  std::string line;
  for (const char* text : expected) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_THAT(line, MatchesRegex(stamp + text));
  }
  EXPECT_FALSE(std::getline(lines, line));
}

// Each level writes its own lines and the more important ones; the test program's own level
// (every one) is restored after.
TEST(Log, OnlyLinesAtOrAboveTheLevelAreWritten) {
  const LogLevel before = log_level();
  for (const auto& [level, expected] :
       {std::pair{LogLevel::error, "E"}, std::pair{LogLevel::warning, "EW"},
        std::pair{LogLevel::info, "EWI"}}) {
    set_log_level(level);
    ::testing::internal::CaptureStderr();
    log_error("part", "E");
    log_warning("part", "W");
    log_info("part", "I");
    std::istringstream lines(::testing::internal::GetCapturedStderr());
    std::string written;
    for (std::string line; std::getline(lines, line);) written += line.back();
    EXPECT_EQ(written, expected);
  }
  set_log_level(before);
}

// Lines of threads writing at once stay whole.
TEST(Log, ConcurrentLinesNeverInterleave) {
  const std::string text(300, 'x');
  constexpr int threads = 4;
  constexpr int lines_each = 200;
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([&] {
        for (int i = 0; i < lines_each; ++i) log_warning("part", text);
      });
  }
  std::istringstream lines(::testing::internal::GetCapturedStderr());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    ASSERT_TRUE(line.ends_with(" [WARNING] part: " + text)) << line;
  EXPECT_EQ(count, threads * lines_each);
}

}  // namespace
}  // namespace marzipan
