#pragma once
// Compressed data: whole bodies (a gateway frame of its own zlib stream, an HTTP body of one gzip
// member) and the long-lived streams that carry a whole gateway connection.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace marzipan::util::compression {

enum class Wrapping { zlib, gzip };

// The inflated bytes of one whole stream; fails on a damaged or truncated stream and on output
// longer than `limit` bytes, which it stops producing at once.
Result<std::string> inflate_whole(std::string_view compressed, Wrapping wrapping,
                                  std::size_t limit);

// One connection's compressed stream (zlib or zstd), fed message by message for the connection's
// whole life: each message continues the stream of the ones before it.
class StreamInflater {
 public:
  enum class Format { zlib, zstd };
  explicit StreamInflater(Format format);
  ~StreamInflater();
  StreamInflater(const StreamInflater&) = delete;
  StreamInflater& operator=(const StreamInflater&) = delete;

  // Inflates all of `input` and appends what it flushes to `out`. Fails on damaged data, and
  // once `out` would grow past `limit` bytes, which it stops producing at once; after a failure
  // the stream is unusable.
  Outcome inflate(std::string_view input, std::string& out, std::size_t limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace marzipan::util::compression
