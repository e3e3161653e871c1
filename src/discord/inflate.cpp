#include "discord/inflate.hpp"

#include <zlib.h>

#include <array>
#include <climits>

namespace marzipan::discord {

namespace {

struct Inflater {
  z_stream stream{};
  bool ready = false;
  Inflater() { ready = inflateInit(&stream) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

Lookup<std::string> inflate_whole(std::string_view compressed, std::size_t limit) {
  if (compressed.size() > UINT_MAX)
    return Lookup<std::string>::failure("compressed frame too large");
  Inflater inflater;
  if (!inflater.ready) return Lookup<std::string>::failure("zlib cannot start");
  z_stream& z = inflater.stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  std::array<char, 16384> chunk{};
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
    if (out.size() > limit) return Lookup<std::string>::failure("inflated frame too large");
    if (status == Z_STREAM_END) return out;
    if (status == Z_BUF_ERROR && z.avail_in == 0)
      return Lookup<std::string>::failure("truncated zlib stream");
    if (status != Z_OK) return Lookup<std::string>::failure(z.msg ? z.msg : "damaged zlib stream");
  }
}

}  // namespace marzipan::discord
