#include "discord/signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/signing_key.hpp"

namespace marzipan::discord {
namespace {

using testing::SigningKey;

TEST(PublicKey, TakesExactly64HexDigitsOfEitherCase) {
  const SigningKey signer;
  const std::string hex = signer.public_hex();
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(PublicKey::from_hex(hex));
  EXPECT_TRUE(PublicKey::from_hex(upper));
  for (const std::string& bad :
       {std::string(), hex.substr(0, 63), hex + "0", hex.substr(0, 62) + "0g", " " + hex.substr(1),
        hex.substr(0, 62) + std::string("\0\0", 2), hex.substr(0, 32)}) {
    const auto parsed = PublicKey::from_hex(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().find(hex.substr(0, 8)), std::string::npos) << "shows the key";
  }
}

TEST(PublicKey, VerifiesTheTimestampFollowedByTheRawBodyOnly) {
  const SigningKey signer, stranger;
  const auto key = PublicKey::from_hex(signer.public_hex());
  ASSERT_TRUE(key);
  const std::string timestamp = "1700000000", body = R"({"type":1})";
  const std::string good = signer.sign_hex(timestamp + body);
  EXPECT_TRUE(key.value().verify(timestamp, body, good));
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(key.value().verify(timestamp, body, upper));
  // The same bytes split elsewhere between the two parts sign the same message.
  EXPECT_TRUE(key.value().verify("1700000000{", R"("type":1})", good));

  std::string flipped = good;
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string timestamp, body, signature;
  };
  for (const auto& c : std::vector<Case>{
           {"another body", timestamp, R"({"type":2})", good},
           {"another timestamp", "1700000001", body, good},
           {"a body with a trailing newline", timestamp, body + "\n", good},
           {"another key's signature", timestamp, body, stranger.sign_hex(timestamp + body)},
           {"one digit changed", timestamp, body, flipped},
           {"two digits short", timestamp, body, good.substr(0, 126)},
           {"two digits over", timestamp, body, good + "00"},
           {"not hex", timestamp, body, good.substr(0, 127) + "z"},
           {"empty", timestamp, body, ""},
           {"with a space", timestamp, body, " " + good.substr(1)},
       }) {
    EXPECT_FALSE(key.value().verify(c.timestamp, c.body, c.signature)) << c.name;
  }
}

}  // namespace
}  // namespace marzipan::discord
