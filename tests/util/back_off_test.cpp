// The doubling back-off every retry shares: doubled each time, held at its ceiling.
#include "util/back_off.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace marzipan::util {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(BackOff, DoublesUpToItsCeiling) {
  for (const auto& [wait, longest, next] :
       std::vector<std::tuple<milliseconds, milliseconds, milliseconds>>{
           {1000ms, 600000ms, 2000ms},
           {200ms, 10000ms, 400ms},
           {6000ms, 10000ms, 10000ms},   // past half the ceiling: the ceiling
           {10000ms, 10000ms, 10000ms},  // held there
           {milliseconds::max() / 2 + 1ms, milliseconds::max(),
            milliseconds::max()},  // no overflow
           {0ms, 10000ms, 0ms}}) {
    EXPECT_EQ(doubled(wait, longest), next) << wait.count();
  }
}

TEST(BackOff, AfterFailuresInARow) {
  for (const auto& [first, failures, longest, wait] :
       std::vector<std::tuple<milliseconds, int, milliseconds, milliseconds>>{
           {250ms, 0, 60000ms, 250ms},
           {250ms, 1, 60000ms, 500ms},
           {250ms, 4, 60000ms, 4000ms},
           {250ms, 100000, 60000ms, 60000ms},  // bounded however many
           {250ms, 3, 100ms, 100ms}}) {        // a ceiling under the first wait
    EXPECT_EQ(doubled_after(first, failures, longest), wait) << failures;
  }
}

}  // namespace
}  // namespace marzipan::util
