#include "discord/signature.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>

namespace marzipan::discord {

namespace {

constexpr std::size_t key_bytes = 32;
constexpr std::size_t signature_bytes = 64;

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Exactly `out.size()` bytes from twice as many hex digits, or false.
template <std::size_t N>
bool decode_hex(std::string_view hex, std::array<unsigned char, N>& out) {
  if (hex.size() != 2 * N || !all_hex(hex)) return false;
  const std::string terminated(hex);  // OpenSSL reads up to a NUL
  std::size_t length = 0;
  return OPENSSL_hexstr2buf_ex(out.data(), out.size(), &length, terminated.c_str(), '\0') == 1 &&
         length == N;
}

struct FreeContext {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

}  // namespace

void PublicKey::Free::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

Result<PublicKey> PublicKey::from_hex(std::string_view hex) {
  std::array<unsigned char, key_bytes> raw{};
  if (!decode_hex(hex, raw)) return Result<PublicKey>::failure("not 64 hex digits");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  if (key == nullptr) return Result<PublicKey>::failure("not an Ed25519 public key");
  return PublicKey(key);
}

bool PublicKey::verify(std::string_view timestamp, std::string_view body,
                       std::string_view signature_hex) const {
  std::array<unsigned char, signature_bytes> signature{};
  if (!decode_hex(signature_hex, signature)) return false;
  // Ed25519 signs the message in one piece, so the two parts are joined first.
  std::string message;
  message.reserve(timestamp.size() + body.size());
  message.append(timestamp).append(body);
  const std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1)
    return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace marzipan::discord
