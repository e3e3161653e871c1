#pragma once
// The process's limit on open descriptors, which its listeners' connections share with the rest.
#include <cstdint>

namespace marzipan::util {

// Raises the soft limit on open descriptors to the hard one, as far as the kernel allows: a soft
// default of 1,024 (common in containers) would leave the listeners short. The soft limit in
// force afterwards.
std::uint64_t raise_descriptor_limit();

}  // namespace marzipan::util
