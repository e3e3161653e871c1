// What a shared cache may hold under a listing's key, and the RESP reply it comes in: a value is
// read as an entry only when it is one whole entry, which stores back to exactly the same bytes;
// the reply reader stays within its limits whatever the bytes.
#include <string>

#include "fuzz_check.hpp"
#include "images/shared_cache.hpp"
#include "net/defaults.hpp"
#include "net/redis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marzipan;
  const std::string_view value = fuzz::as_text(data, size);
  if (const auto header = images::decode_entry_header(value)) {
    FUZZ_CHECK(header->size <= images::entry_header_limit && header->size <= size);
    FUZZ_CHECK(header->length <= net::defaults::response_body_limit);
    if (const auto body = images::decode_entry_body(value, *header)) {
      FUZZ_CHECK(body->size() == header->length);
      FUZZ_CHECK(images::encode_entry(header->fetched, header->stamp, *body) == value);
    }
  }
  net::RedisLimits limits;
  limits.array_elements = 64;
  if (const auto reply = net::decode_redis_reply(value, limits)) {
    FUZZ_CHECK(reply.value().text.size() <= size);
    FUZZ_CHECK(reply.value().elements.size() <= limits.array_elements);
  }
  return 0;
}
