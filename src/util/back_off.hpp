#pragma once
// The one doubling back-off: a wait that doubles with each failure in a row, up to a ceiling, for
// every retry the bot makes (reconnects, Redis connections, repeated 429s).
#include <algorithm>
#include <chrono>

namespace marzipan::util {

// The wait after one that lasted `wait`: doubled, at most `longest` (and never less than zero).
inline std::chrono::milliseconds doubled(std::chrono::milliseconds wait,
                                         std::chrono::milliseconds longest) {
  const auto ceiling = std::max(longest, std::chrono::milliseconds::zero());
  return wait >= ceiling / 2 ? ceiling : std::max(wait * 2, std::chrono::milliseconds::zero());
}

// The wait after `failures` failures in a row before this one: `first` doubled that many times,
// at most `longest`.
inline std::chrono::milliseconds doubled_after(std::chrono::milliseconds first, int failures,
                                               std::chrono::milliseconds longest) {
  auto wait = std::min(first, std::max(longest, std::chrono::milliseconds::zero()));
  for (int i = 0; i < failures && wait < longest; ++i) wait = doubled(wait, longest);
  return wait;
}

}  // namespace marzipan::util
