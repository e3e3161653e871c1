#pragma once
// The process-wide random source, safe for concurrent use.
#include <cstdint>

namespace marzipan::random {

void seed(std::uint64_t value);
// Uniform in [0, bound); `bound` must be positive.
std::int64_t below(std::int64_t bound);

}  // namespace marzipan::random
