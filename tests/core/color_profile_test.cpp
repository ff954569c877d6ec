/*
 * Covers a colour profile stored as plain texts, an HDR flag and two optional light levels,
 * together with its JSON form. The SDR profile serves as a valid base document that later tests
 * copy and damage in one place at a time. The optional levels follow their own rules: they may be
 * absent or null, but a value that is present must fit 16 bits exactly.
 */
#include "core/color_profile.hpp"
#include "platform/data/json_object_reader.hpp"

#include <gtest/gtest.h>

namespace qel::core {
namespace {

using platform::Json;
using platform::JsonError;

TEST(ColorProfileTest, BuiltInSdrProfile) {
  const auto profile = ColorProfile::sdrRec709();
  EXPECT_EQ(profile,
            (ColorProfile{"SDR Rec.709", "bt709", "bt709", "bt709", "video", false, std::nullopt, std::nullopt}));
  const auto json = profile.toJson();
  // The comparison covers the whole object, so a light level written as null would fail it.
  EXPECT_EQ(json, Json::parse(R"({"name":"SDR Rec.709","primaries":"bt709","transfer":"bt709",
      "matrix":"bt709","range":"video","isHDR":false})"));
  EXPECT_EQ(ColorProfile::fromJson(json), profile);
}

TEST(ColorProfileTest, LightLevelsAreWrittenOnlyWhenPresent) {
  const ColorProfile hdr{"PQ", "bt2020", "pq", "bt2020nc", "video", true, 1000, 0};
  const auto json = hdr.toJson();
  EXPECT_EQ(json.at("maxCLL"), 1000);
  // Zero is a real level and must be written. Testing the value instead of its presence would lose
  // it.
  EXPECT_EQ(json.at("maxFALL"), 0);
  EXPECT_EQ(ColorProfile::fromJson(json), hdr);

  auto noFall = hdr;
  noFall.maxFALL.reset();
  EXPECT_NE(noFall, hdr);  // none and 0 differ
  EXPECT_FALSE(noFall.toJson().contains("maxFALL"));
  EXPECT_EQ(ColorProfile::fromJson(noFall.toJson()), noFall);
}

TEST(ColorProfileTest, ReadsLightLevelsStrictly) {
  const Json base = ColorProfile::sdrRec709().toJson();
  struct Case {
    Json maxCLL;
    std::optional<std::uint16_t> expected;  // read back
    bool fails;
  };
  // Null reads as absent, and 65535 is the largest level that fits. Larger or negative numbers
  // must fail, not wrap: in 16 bits 65536 would become 0, 70000 would become 4464 and -1 would
  // become 65535.
  for (const auto& c :
       {Case{nullptr, std::nullopt, false}, Case{0, 0, false}, Case{65535, 65535, false},
        Case{70000, std::nullopt, true}, Case{65536, std::nullopt, true}, Case{-1, std::nullopt, true},
        Case{100.5, std::nullopt, true}, Case{"100", std::nullopt, true}, Case{true, std::nullopt, true}}) {
    auto json = base;
    json["maxCLL"] = c.maxCLL;
    const auto read = ColorProfile::fromJson(json);
    ASSERT_EQ(!read, c.fails) << c.maxCLL.dump();
    if (read) {
      EXPECT_EQ(read->maxCLL, c.expected) << c.maxCLL.dump();
    }
  }
}

TEST(ColorProfileTest, ReadingNeedsEveryRequiredMember) {
  const Json base = ColorProfile::sdrRec709().toJson();
  for (const auto& key : {"name", "primaries", "transfer", "matrix", "range", "isHDR"}) {
    auto missing = base;
    missing.erase(key);
    const auto read = ColorProfile::fromJson(missing);
    ASSERT_FALSE(read) << key;
    EXPECT_EQ(read.error().kind, JsonError::Kind::keyNotFound) << key;
  }
  auto numericFlag = base;
  // The flag has to be a JSON boolean, so 0 does not stand for false.
  numericFlag["isHDR"] = 0;
  EXPECT_FALSE(ColorProfile::fromJson(numericFlag));

  auto extra = base;
  extra["notes"] = "ignored";
  EXPECT_EQ(ColorProfile::fromJson(extra), ColorProfile::sdrRec709());
}

}  // namespace
}  // namespace qel::core
