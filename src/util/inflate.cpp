#include "util/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace marzipan::compression {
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

Lookup<std::string> inflate_whole(std::string_view compressed, Wrapping wrapping,
                                  std::size_t limit) {
  if (compressed.size() > UINT_MAX) return Lookup<std::string>::failure("compressed data too large");
  z_stream* const z = fresh_stream(wrapping);
  if (z == nullptr) return Lookup<std::string>::failure("zlib cannot start");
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
      if (grown <= out.size()) return Lookup<std::string>::failure("inflated data too large");
      out.resize(grown);
    }
    z->next_out = reinterpret_cast<Bytef*>(out.data() + size);
    z->avail_out = static_cast<uInt>(out.size() - size);
    const int status = inflate(z, Z_NO_FLUSH);
    size = out.size() - z->avail_out;
    if (size > limit) return Lookup<std::string>::failure("inflated data too large");
    if (status == Z_STREAM_END) {
      out.resize(size);
      return out;
    }
    if (status == Z_BUF_ERROR && z->avail_in == 0)
      return Lookup<std::string>::failure("truncated compressed stream");
    if (status != Z_OK && status != Z_BUF_ERROR)
      return Lookup<std::string>::failure(z->msg ? z->msg : "damaged compressed stream");
  }
}

}  // namespace marzipan::compression
