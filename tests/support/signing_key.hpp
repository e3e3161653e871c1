#pragma once
// An Ed25519 key pair made at test time, standing in for Discord's signing key.
#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace marzipan::testing {

class SigningKey {
 public:
  SigningKey();  // a fresh pair
  // The public half as the developer portal shows it: 64 lower-case hex digits.
  std::string public_hex() const;
  // The signature of `message` as Discord sends it: 128 lower-case hex digits.
  std::string sign_hex(std::string_view message) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const noexcept;
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// "POST path" with Discord's two signature headers over `timestamp` and `body`, and its length.
std::string signed_request(const SigningKey& key, std::string_view path, std::string_view timestamp,
                           std::string_view body);

// The local clock's Unix time in decimal seconds, `offset` away.
std::string unix_time(long long offset_seconds = 0);

}  // namespace marzipan::testing
