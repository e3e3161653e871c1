#pragma once
// Ed25519 signatures as Discord signs the requests it sends to an interactions endpoint: over the
// request's timestamp header followed by its raw body, with the application's public key.
#include <array>
#include <string_view>

#include "util/result.hpp"

namespace marzipan::discord {

class PublicKey {
 public:
  // From the 64 hex digits the developer portal shows. The error says why, never the text.
  static Result<PublicKey> from_hex(std::string_view hex);

  // Whether `signature_hex`, exactly 128 hex digits, signs `timestamp` followed by `body`.
  // Malformed input is simply not a valid signature. Safe to call from any thread.
  bool verify(std::string_view timestamp, std::string_view body,
              std::string_view signature_hex) const;

 private:
  explicit PublicKey(const std::array<unsigned char, 32>& key) : key_(key) {}
  std::array<unsigned char, 32> key_;
};

}  // namespace marzipan::discord
