#include "util/random.hpp"

#include <mutex>
#include <random>

namespace marzipan::random {
namespace {

std::mutex guard;
std::mt19937_64 engine;  // reseeded at start-up

}  // namespace

void seed(std::uint64_t value) {
  std::lock_guard lock(guard);
  engine.seed(value);
}

std::int64_t below(std::int64_t bound) {
  std::uniform_int_distribution<std::int64_t> draw(0, bound - 1);
  std::lock_guard lock(guard);
  return draw(engine);
}

}  // namespace marzipan::random
