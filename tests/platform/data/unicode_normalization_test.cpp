// Canonical equivalence of peer texts through NFC.
#include "platform/data/unicode_normalization.hpp"

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

TEST(UnicodeNormalizationTest, ComposesEquivalentFormsAndRefusesBadUtf8) {
  const std::string composed = "ren\xC3\xA9";                 // é precomposed
  const std::string decomposed = "rene\xCC\x81";              // e and a combining acute
  const std::string hangulJamo = "\xE1\x84\x80\xE1\x85\xA1";  // two jamo, one syllable in NFC
  EXPECT_EQ(nfcNormalized(decomposed), composed);
  EXPECT_EQ(nfcNormalized(composed), composed);
  EXPECT_EQ(nfcNormalized(hangulJamo), "\xEA\xB0\x80");
  EXPECT_EQ(nfcNormalized("plain-ascii"), "plain-ascii");
  EXPECT_EQ(nfcNormalized(""), "");
  EXPECT_FALSE(nfcNormalized("\xC3"));
  EXPECT_FALSE(nfcNormalized("a\xED\xA0\x80"));  // a surrogate

  EXPECT_TRUE(canonicallyEqual(composed, decomposed));
  EXPECT_FALSE(canonicallyEqual(composed, "rene"));
  EXPECT_TRUE(canonicallyEqual("\xFF", "\xFF"));
  EXPECT_FALSE(canonicallyEqual("\xFF", "\xFE"));
}

}  // namespace
}  // namespace qel::platform
