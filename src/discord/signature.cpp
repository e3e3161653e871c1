#include "discord/signature.hpp"

#include <sodium.h>

#include <array>
#include <string>

namespace marzipan::discord {

namespace {

static_assert(crypto_sign_PUBLICKEYBYTES == 32);

// Exactly `out.size()` bytes from twice as many hex digits of either case, or false.
template <std::size_t N>
bool decode_hex(std::string_view hex, std::array<unsigned char, N>& out) {
  if (hex.size() != 2 * N) return false;
  std::size_t length = 0;
  const char* end = nullptr;
  // Without characters to skip, decoding stops at the first one that is not a hex digit.
  return sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, &end) ==
             0 &&
         length == N && end == hex.data() + hex.size();
}

}  // namespace

Result<PublicKey> PublicKey::from_hex(std::string_view hex) {
  // Idempotent and thread-safe; it picks the fastest implementations for this processor.
  if (sodium_init() < 0) return Result<PublicKey>::failure("the signature library did not start");
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> raw{};
  if (!decode_hex(hex, raw)) return Result<PublicKey>::failure("not 64 hex digits");
  return PublicKey(raw);
}

bool PublicKey::verify(std::string_view timestamp, std::string_view body,
                       std::string_view signature_hex) const {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  if (!decode_hex(signature_hex, signature)) return false;
  // Ed25519 signs the message in one piece, so the two parts are joined first.
  std::string message;
  message.reserve(timestamp.size() + body.size());
  message.append(timestamp).append(body);
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key_.data()) == 0;
}

}  // namespace marzipan::discord
