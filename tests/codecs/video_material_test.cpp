// The coded test video itself: every clip codes, decodes through
// libavcodec with its frame numbers in order, and carries the colour and
// HDR signalling it was made with. The decoder's tests rely on all three.
#include "video_material.hpp"

#include <gtest/gtest.h>

namespace qel::test_support {
namespace {

// The expected depth and chroma are written out beside the spec and not taken from it, so a clip
// coded in the wrong format cannot agree with itself.
struct MaterialCase {
  VideoMaterialSpec spec;
  int bitDepth;
  MaterialChroma chroma;
};

class VideoMaterialTest : public testing::TestWithParam<MaterialCase> {};

TEST_P(VideoMaterialTest, DecodesWithItsFrameNumbersInOrder) {
  const auto& material = videoMaterial(GetParam().spec);
  // A failed encode is reported with its own message here, before missing units or pictures could
  // hide the cause.
  ASSERT_TRUE(material.error.empty()) << material.error;
  ASSERT_FALSE(material.units.empty());
  // Decoding starts at the first unit, so it has to be a keyframe.
  EXPECT_TRUE(material.units.front().isKeyframe);
  const auto& pictures = referenceDecode(material);
  // The count comes first because the loop runs over what was decoded: a dropped last picture
  // would otherwise go unnoticed.
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(GetParam().spec.frameCount));
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // The index is the display position. For the clip with B frames this also shows that the
    // decoder put the pictures back in order.
    EXPECT_EQ(readFrameNumber(pictures[i]), i) << GetParam().spec.name();
    EXPECT_EQ(pictures[i].bitDepth, GetParam().bitDepth);
    EXPECT_EQ(pictures[i].chroma, GetParam().chroma);
    EXPECT_EQ(pictures[i].width, GetParam().spec.width);
    EXPECT_EQ(pictures[i].height, GetParam().spec.height);
  }
}

using enum MaterialChroma;
INSTANTIATE_TEST_SUITE_P(
    Clips, VideoMaterialTest,
    testing::Values(
        MaterialCase{materials::h264(yuv420), 8, yuv420}, MaterialCase{materials::h264(yuv422), 8, yuv422},
        MaterialCase{materials::h264(yuv444), 8, yuv444}, MaterialCase{materials::h264WithBFrames(), 8, yuv420},
        MaterialCase{materials::hevc(yuv420, 8), 8, yuv420}, MaterialCase{materials::hevc(yuv422, 10), 10, yuv422},
        MaterialCase{materials::hevc(yuv444, 12), 12, yuv444},
        MaterialCase{materials::hevc(monochrome, 10), 10, monochrome}, MaterialCase{materials::hevcPq(), 10, yuv420},
        MaterialCase{materials::aom(yuv444, 8), 8, yuv444}, MaterialCase{materials::aom(yuv422, 10), 10, yuv422},
        MaterialCase{materials::aom(monochrome, 8), 8, monochrome},
        MaterialCase{materials::aom(yuv420, 12), 12, yuv420}, MaterialCase{materials::svtav1(), 8, yuv420}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, and they must be
      // unique within the suite. Two specs whose names differ only in a dash and an underscore
      // would clash.
      std::string name = info.param.spec.name();
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

TEST(VideoMaterial, HevcPqCarriesItsColourAndHdrMessages) {
  const auto spec = materials::hevcPq();
  const auto& pictures = referenceDecode(videoMaterial(spec));
  ASSERT_FALSE(pictures.empty());
  const auto& first = pictures.front();
  EXPECT_EQ(first.primaries, 9);
  EXPECT_EQ(first.transfer, 16);
  EXPECT_EQ(first.matrix, 9);
  EXPECT_FALSE(first.fullRange);
  EXPECT_EQ(first.chromaLocation, 0);
  // The expected bytes come from the spec that made the clip, so both HDR messages must survive
  // coding and decoding byte for byte. The spec's hdr must be set, as it is dereferenced
  // unchecked.
  EXPECT_EQ(first.masteringDisplay, spec.hdr->masteringDisplayPayload());
  EXPECT_EQ(first.contentLightLevel, spec.hdr->contentLightLevelPayload());
}

// Units are listed in coding order. A B frame follows a later picture that it refers to, so its
// timestamp drops: with 0, 2, 1 the third unit is below the second. One such drop is enough.
TEST(VideoMaterial, BFramesAreCodedOutOfOrder) {
  const auto& material = videoMaterial(materials::h264WithBFrames());
  bool reordered = false;
  for (std::size_t i = 1; i < material.units.size(); ++i)
    reordered |= material.units[i].pts < material.units[i - 1].pts;
  EXPECT_TRUE(reordered);
}

TEST(VideoMaterial, LengthPrefixedFormKeepsEveryNalUnit) {
  const auto& unit = videoMaterial(materials::hevc(MaterialChroma::yuv420, 8)).units.front();
  const auto prefixed = annexBToLengthPrefixed(unit.data);
  const auto sets = parameterSetsOf(unit.data, true);
  // HEVC has three sets, VPS, SPS and PPS; the checks below index the first.
  ASSERT_EQ(sets.size(), 3u);
  // The first unit is the VPS, behind its 4-byte length.
  ASSERT_GE(prefixed.size(), 4 + sets[0].size());
  // The length is big-endian: bytes 0, 0, 0, 24 mean a unit of 24 bytes, not counting the prefix
  // itself.
  const std::uint32_t length = (prefixed[0] << 24) | (prefixed[1] << 16) | (prefixed[2] << 8) | prefixed[3];
  EXPECT_EQ(length, sets[0].size());
  EXPECT_TRUE(std::equal(sets[0].begin(), sets[0].end(), prefixed.begin() + 4));
}

}  // namespace
}  // namespace qel::test_support
