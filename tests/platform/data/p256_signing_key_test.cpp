// The in-memory P-256 key: its point's fixed layout, signatures, the PKCS#8
// export, and SHA-256 known answers. (GnuTLS verifying what it signs is
// checked with the certificates made from it.)
#include "platform/data/p256_signing_key.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace qel::platform {
namespace {

std::span<const std::uint8_t> keyTestBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(P256SigningKeyTest, PointsAreSixtyFiveBytesAndKeysDiffer) {
  // Coordinates with leading zero bytes come up about once in 128 keys:
  // enough keys that the padding is exercised.
  std::set<std::array<std::uint8_t, 65>> points;
  for (int i = 0; i < 300; ++i) {
    auto key = P256SigningKey::generate();
    ASSERT_TRUE(key.has_value()) << key.error().description();
    const auto point = key->publicPoint();
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ((*point)[0], 0x04);
    points.insert(*point);
  }
  EXPECT_EQ(points.size(), 300u);
}

TEST(P256SigningKeyTest, SignaturesAreDerSequencesAndTheKeyExportsAsPkcs8) {
  auto key = P256SigningKey::generate();
  ASSERT_TRUE(key.has_value());
  const auto first = key->signSha256(keyTestBytes("to be signed"));
  const auto second = key->signSha256(keyTestBytes("to be signed"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[0], 0x30);
  EXPECT_EQ((*first)[1] + 2u, first->size());
  EXPECT_GE(first->size(), 8u);
  EXPECT_LE(first->size(), 72u);
  EXPECT_NE(*first, *second);  // ECDSA draws a fresh nonce
  const auto pkcs8 = key->privateKeyPkcs8Der();
  ASSERT_TRUE(pkcs8.has_value());
  EXPECT_EQ((*pkcs8)[0], 0x30);
}

TEST(P256SigningKeyTest, Sha256KnownAnswers) {
  const Sha256Digest abc = sha256(keyTestBytes("abc"));
  EXPECT_EQ(abc[0], 0xba);
  EXPECT_EQ(abc[1], 0x78);
  EXPECT_EQ(abc[31], 0xad);
  EXPECT_EQ(sha256({})[0], 0xe3);
}

}  // namespace
}  // namespace qel::platform
