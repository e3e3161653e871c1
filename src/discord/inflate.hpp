#pragma once
// Compressed gateway messages: each binary frame is one complete zlib stream.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/lookup.hpp"

namespace marzipan::discord {

// The inflated bytes of one whole zlib stream; fails on a damaged or truncated stream and on output
// longer than `limit` bytes.
Lookup<std::string> inflate_whole(std::string_view compressed, std::size_t limit);

}  // namespace marzipan::discord
