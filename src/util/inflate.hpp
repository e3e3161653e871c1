#pragma once
// Whole compressed bodies: a gateway frame is one zlib stream, an HTTP body may be one gzip
// member.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/lookup.hpp"

namespace marzipan::compression {

enum class Wrapping { zlib, gzip };

// The inflated bytes of one whole stream; fails on a damaged or truncated stream and on output
// longer than `limit` bytes, which it stops producing at once.
Lookup<std::string> inflate_whole(std::string_view compressed, Wrapping wrapping,
                                  std::size_t limit);

}  // namespace marzipan::compression
