#include "codecs/hardware_video_format.hpp"
#include "platform/data/json_object_reader.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace qel::codecs {
namespace {

using platform::Json;

TEST(HardwareVideoFormats, CandidatesInTheirFixedOrder) {
  const std::vector<HardwareVideoFormat> expected{
      {"h264", "4:2:0", 8}, {"hevc", "4:2:0", 8},  {"hevc", "4:2:0", 10}, {"hevc", "4:2:2", 10},
      {"h264", "4:4:4", 8}, {"hevc", "4:4:4", 10}, {"hevc", "4:4:4", 8},
  };
  EXPECT_EQ(HardwareVideoFormats::candidates(), expected);
  EXPECT_EQ(&HardwareVideoFormats::candidates(), &HardwareVideoFormats::candidates());
}

TEST(HardwareVideoFormat, EqualityAndHashingCoverAllFields) {
  const auto& candidates = HardwareVideoFormats::candidates();
  const std::unordered_set<HardwareVideoFormat> set(candidates.begin(), candidates.end());
  EXPECT_EQ(set.size(), candidates.size());
  EXPECT_TRUE(set.contains(HardwareVideoFormat{"hevc", "4:2:2", 10}));
  EXPECT_FALSE(set.contains(HardwareVideoFormat{"hevc", "4:2:2", 8}));
  EXPECT_FALSE(set.contains(HardwareVideoFormat{"h264", "4:2:2", 10}));
  EXPECT_NE((HardwareVideoFormat{"hevc", "4:4:4", 10}), (HardwareVideoFormat{"hevc", "4:4:4", 8}));
}

TEST(HardwareVideoFormat, Json) {
  const HardwareVideoFormat format{"hevc", "4:4:4", 10};
  const auto json = platform::parseJson(R"({"codec":"hevc","chroma":"4:4:4","bitDepth":10})");
  ASSERT_TRUE(json);
  EXPECT_EQ(format.toJson(), *json);
  EXPECT_EQ(HardwareVideoFormat::fromJson(*json), format);

  auto missing = HardwareVideoFormat::fromJson(*platform::parseJson(R"({"codec":"hevc","chroma":"4:4:4"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, platform::JsonError::Kind::keyNotFound);
  auto wrongType =
      HardwareVideoFormat::fromJson(*platform::parseJson(R"({"codec":"hevc","chroma":"4:4:4","bitDepth":"10"})"));
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().kind, platform::JsonError::Kind::typeMismatch);
}

}  // namespace
}  // namespace qel::codecs
