#pragma once
// The random source of a loop: each loop draws from its own, on its own thread, so it needs no
// lock. The same seed gives the same draws.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <random>

namespace marzipan::util::random {

struct Source {
  std::mt19937_64 engine;  // the bot reseeds its loop's at start-up
};

void seed(Source& source, std::uint64_t value);
// Uniform in [0, bound); `bound` must be positive.
std::int64_t below(Source& source, std::int64_t bound);

// The source of `executor`'s loop, for code running on it.
Source& of(const boost::asio::any_io_executor& executor);

}  // namespace marzipan::util::random
