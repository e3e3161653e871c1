#include "util/descriptors.hpp"

#include <sys/resource.h>

#include <limits>

namespace marzipan::util {

namespace {

// Where the hard limit is unlimited the kernel still caps descriptors at fs.nr_open, whose
// default this is.
constexpr rlim_t unlimited_stand_in = 1u << 20;

}  // namespace

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::uint64_t>::max();
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY &&
        limit.rlim_cur < unlimited_stand_in) {
      raised.rlim_cur = unlimited_stand_in;
      ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace marzipan::util
