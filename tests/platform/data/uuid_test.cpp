#include "platform/data/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "platform/data/random.hpp"

namespace qel::platform {
namespace {

TEST(Uuid, ParsesEitherCaseAndWritesBothCases) {
  auto upper = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  auto lower = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  auto mixed = Uuid::parse("e621E1F8-c36C-495a-93Fc-0C247a3E6e5F");
  ASSERT_TRUE(upper && lower && mixed);
  EXPECT_EQ(*upper, *lower);
  EXPECT_EQ(*upper, *mixed);
  EXPECT_EQ(upper->bytes[0], 0xe6);
  EXPECT_EQ(upper->bytes[15], 0x5f);
  EXPECT_EQ(lower->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(upper->lowercaseString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_EQ(Uuid{}.uuidString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid{}.isNil());
  EXPECT_FALSE(upper->isNil());
}

TEST(Uuid, RefusesAnythingButTheCanonicalForm) {
  for (const char* text : {
           "",
           "E621E1F8C36C495A93FC0C247A3E6E5F",        // no dashes
           "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",  // braces
           "urn:uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
           "E621E1F8-C36C-495A-93FC-0C247A3E6E5",    // short
           "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",  // long
           "E621E1F8-C36C-495A-93FC0-C247A3E6E5F",   // dash moved
           "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",   // not hexadecimal
           " E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
           "E621E1F8-C36C-495A-93FC-0C247A3E6E5 ",
           "E621E1F8+C36C-495A-93FC-0C247A3E6E5F",
       }) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, GeneratedAreVersion4Variant1AndDistinct) {
  std::set<Uuid> seen;
  std::unordered_set<Uuid> hashed;
  for (int i = 0; i < 200; ++i) {
    const Uuid uuid = Uuid::generate();
    EXPECT_EQ(uuid.bytes[6] >> 4, 4);
    EXPECT_EQ(uuid.bytes[8] >> 6, 0b10);
    const std::string text = uuid.uuidString();
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), uuid);
    EXPECT_EQ(Uuid::parse(uuid.lowercaseString()), uuid);
    seen.insert(uuid);
    hashed.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(hashed.size(), 200u);
}

TEST(Random, FillsEveryByteAtEveryQuality) {
  // 64 bytes left all zero (or all equal) by a generator that did nothing
  // would show here; a real one does so with probability 2^-504.
  for (auto quality : {RandomQuality::nonce, RandomQuality::random, RandomQuality::key}) {
    std::vector<std::uint8_t> buffer(64, 0);
    ASSERT_TRUE(tryFillRandom(buffer, quality));
    EXPECT_NE(std::count(buffer.begin(), buffer.end(), buffer[0]), 64);
  }
  EXPECT_TRUE(tryFillRandom({}));
  const auto a = randomBytes(32);
  const auto b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_NE(randomU64(), randomU64());
  EXPECT_TRUE(randomBytes(0).empty());
}

}  // namespace
}  // namespace qel::platform
