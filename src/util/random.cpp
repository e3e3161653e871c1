#include "util/random.hpp"

#include "util/loop.hpp"

namespace marzipan::util::random {

void seed(Source& source, std::uint64_t value) { source.engine.seed(value); }

std::int64_t below(Source& source, std::int64_t bound) {
  std::uniform_int_distribution<std::int64_t> draw(0, bound - 1);
  return draw(source.engine);
}

Source& of(const boost::asio::any_io_executor& executor) { return loop::of_loop<Source>(executor); }

}  // namespace marzipan::util::random
