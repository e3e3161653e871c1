#include "util/inflate.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>

namespace marzipan::util::compression {
namespace {

constexpr int zlib_window_bits = MAX_WBITS;
constexpr int gzip_window_bits = MAX_WBITS + 16;  // zlib's way of asking for the gzip wrapper

// One z_stream per thread and wrapping, reset between streams: setting one up allocates its
// state and window, which costs more than inflating a small gateway frame.
class Inflater {
 public:
  explicit Inflater(int window_bits) { ready_ = inflateInit2(&stream_, window_bits) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  z_stream* fresh() {
    if (!ready_ || inflateReset(&stream_) != Z_OK) return nullptr;
    return &stream_;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

z_stream* fresh_stream(Wrapping wrapping) {
  thread_local Inflater zlib_inflater(zlib_window_bits);
  thread_local Inflater gzip_inflater(gzip_window_bits);
  return (wrapping == Wrapping::zlib ? zlib_inflater : gzip_inflater).fresh();
}

}  // namespace

Result<std::string> inflate_whole(std::string_view compressed, Wrapping wrapping,
                                  std::size_t limit) {
  if (compressed.size() > UINT_MAX)
    return Result<std::string>::failure("compressed data too large");
  z_stream* const z = fresh_stream(wrapping);
  if (z == nullptr) return Result<std::string>::failure("zlib cannot start");
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z->avail_in = static_cast<uInt>(compressed.size());
  // Written straight into the result, which grows geometrically up to one byte past the limit.
  std::string out;
  const std::size_t ceiling = limit == SIZE_MAX ? limit : limit + 1;
  std::size_t size = 0;
  for (;;) {
    if (size == out.size()) {
      const std::size_t grown = std::min({std::max<std::size_t>(out.size() * 2, 4096), ceiling,
                                          static_cast<std::size_t>(UINT_MAX)});
      if (grown <= out.size()) return Result<std::string>::failure("inflated data too large");
      out.resize(grown);
    }
    z->next_out = reinterpret_cast<Bytef*>(out.data() + size);
    z->avail_out = static_cast<uInt>(out.size() - size);
    const int status = inflate(z, Z_NO_FLUSH);
    size = out.size() - z->avail_out;
    if (size > limit) return Result<std::string>::failure("inflated data too large");
    if (status == Z_STREAM_END) {
      out.resize(size);
      return out;
    }
    if (status == Z_BUF_ERROR && z->avail_in == 0)
      return Result<std::string>::failure("truncated compressed stream");
    if (status != Z_OK && status != Z_BUF_ERROR)
      return Result<std::string>::failure(z->msg ? z->msg : "damaged compressed stream");
  }
}

namespace {

// The largest zstd window accepted (16 MiB): a stream asking for more would have the bot hold
// that much per connection.
constexpr int zstd_window_log_limit = 24;

// Room for the next output in `out` past `size`: doubles up to one byte past the limit. False
// when there is no more room to give.
bool grow(std::string& out, std::size_t size, std::size_t limit) {
  if (size < out.size()) return true;
  const std::size_t ceiling = limit == SIZE_MAX ? limit : limit + 1;
  const std::size_t grown = std::min(
      {std::max<std::size_t>(out.size() * 2, 4096), ceiling, static_cast<std::size_t>(UINT_MAX)});
  if (grown <= out.size()) return false;
  out.resize(grown);
  return true;
}

}  // namespace

struct StreamInflater::State {
  explicit State(Format f) : format(f) {
    if (format == Format::zlib) {
      ready = inflateInit2(&zlib, zlib_window_bits) == Z_OK;
    } else {
      zstd = ZSTD_createDCtx();
      ready = zstd != nullptr && !ZSTD_isError(ZSTD_DCtx_setParameter(zstd, ZSTD_d_windowLogMax,
                                                                      zstd_window_log_limit));
    }
  }
  ~State() {
    if (format == Format::zlib && ready) inflateEnd(&zlib);
    ZSTD_freeDCtx(zstd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Outcome inflate_zlib(std::string_view input, std::string& out, std::size_t limit);
  Outcome inflate_zstd(std::string_view input, std::string& out, std::size_t limit);

  Format format;
  bool ready = false;
  bool broken = false;
  z_stream zlib{};
  ZSTD_DCtx* zstd = nullptr;
};

Outcome StreamInflater::State::inflate_zlib(std::string_view input, std::string& out,
                                            std::size_t limit) {
  if (input.size() > UINT_MAX) return Outcome::failure("compressed message too large");
  zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zlib.avail_in = static_cast<uInt>(input.size());
  std::size_t size = out.size();
  for (;;) {
    if (!grow(out, size, limit)) return Outcome::failure("inflated data too large");
    zlib.next_out = reinterpret_cast<Bytef*>(out.data() + size);
    zlib.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - size, UINT_MAX));
    const uInt room = zlib.avail_out;
    const int status = ::inflate(&zlib, Z_SYNC_FLUSH);
    size += room - zlib.avail_out;
    if (size > limit) return Outcome::failure("inflated data too large");
    // The gateway never ends its stream: an end leaves nothing to read the next messages with.
    if (status == Z_STREAM_END) return Outcome::failure("the compressed stream ended");
    if (status != Z_OK && status != Z_BUF_ERROR)
      return Outcome::failure(zlib.msg ? zlib.msg : "damaged compressed stream");
    if (zlib.avail_out > 0) {  // output to spare: all input is used, or none can be
      if (zlib.avail_in == 0) break;
      if (status == Z_BUF_ERROR) return Outcome::failure("damaged compressed stream");
    }
  }
  out.resize(size);
  return Done{};
}

Outcome StreamInflater::State::inflate_zstd(std::string_view input, std::string& out,
                                            std::size_t limit) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t size = out.size();
  for (;;) {
    if (!grow(out, size, limit)) return Outcome::failure("inflated data too large");
    ZSTD_outBuffer to{out.data() + size, out.size() - size, 0};
    const std::size_t consumed = in.pos;
    const std::size_t status = ZSTD_decompressStream(zstd, &to, &in);
    size += to.pos;
    if (ZSTD_isError(status)) return Outcome::failure(ZSTD_getErrorName(status));
    if (size > limit) return Outcome::failure("inflated data too large");
    // Everything the input holds is out once it is consumed and the output was not filled.
    if (in.pos == in.size && to.pos < to.size) break;
    if (in.pos == consumed && to.pos == 0) return Outcome::failure("damaged compressed stream");
  }
  out.resize(size);
  return Done{};
}

StreamInflater::StreamInflater(Format format) : state_(std::make_unique<State>(format)) {}
StreamInflater::~StreamInflater() = default;

Outcome StreamInflater::inflate(std::string_view input, std::string& out, std::size_t limit) {
  State& s = *state_;
  if (!s.ready) return Outcome::failure("the decompressor cannot start");
  if (s.broken) return Outcome::failure("the compressed stream failed earlier");
  const std::size_t kept = out.size();
  auto done = s.format == Format::zlib ? s.inflate_zlib(input, out, limit)
                                       : s.inflate_zstd(input, out, limit);
  if (!done) {
    s.broken = true;
    out.resize(kept);
  }
  return done;
}

}  // namespace marzipan::util::compression
