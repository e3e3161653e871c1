#include "support/compressed_stream.hpp"

#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace marzipan::testing {

struct CompressedStream::State {
  explicit State(Format f) : format(f) {
    if (format == Format::zlib) {
      if (deflateInit(&zlib, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("deflateInit failed");
    } else {
      zstd = ZSTD_createCCtx();
      if (zstd == nullptr) throw std::runtime_error("ZSTD_createCCtx failed");
    }
  }
  ~State() {
    if (format == Format::zlib) deflateEnd(&zlib);
    ZSTD_freeCCtx(zstd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Format format;
  z_stream zlib{};
  ZSTD_CCtx* zstd = nullptr;
};

CompressedStream::CompressedStream(Format format) : state_(std::make_unique<State>(format)) {}
CompressedStream::~CompressedStream() = default;

std::string CompressedStream::message(std::string_view text) {
  std::string out;
  char chunk[1 << 16];
  if (state_->format == Format::zlib) {
    z_stream& z = state_->zlib;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    do {  // until the flush left room to spare: everything is out
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      deflate(&z, Z_SYNC_FLUSH);
      out.append(chunk, sizeof chunk - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  }
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  std::size_t left = 0;
  do {  // until the flush reports nothing left to write
    ZSTD_outBuffer to{chunk, sizeof chunk, 0};
    left = ZSTD_compressStream2(state_->zstd, &to, &in, ZSTD_e_flush);
    if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
    out.append(chunk, to.pos);
  } while (left != 0);
  return out;
}

}  // namespace marzipan::testing
