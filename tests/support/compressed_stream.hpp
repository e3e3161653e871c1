#pragma once
// The gateway's side of a stream compression: one compressor for a connection's whole life, each
// message flushed so the receiver can decode it at once (zlib-stream: a sync flush, which ends the
// message with 00 00 FF FF; zstd-stream: a zstd flush).
#include <memory>
#include <string>
#include <string_view>

namespace marzipan::testing {

class CompressedStream {
 public:
  enum class Format { zlib, zstd };
  explicit CompressedStream(Format format);
  ~CompressedStream();
  CompressedStream(const CompressedStream&) = delete;
  CompressedStream& operator=(const CompressedStream&) = delete;

  // The next message of the stream, holding `text` whole.
  std::string message(std::string_view text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace marzipan::testing
