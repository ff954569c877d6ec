/*
 * Checks how a description of a video source settles its bit depth and chroma. A detected value
 * decides when it is present, otherwise the pixel format code does, and unlisted codes count as
 * 8-bit and 4:2:0 in the cases here. The tables run formats through both paths, and a last case
 * covers equality between two descriptions.
 */
#include "core/video_source_info.hpp"

#include <gtest/gtest.h>

namespace qel::core {
namespace {

using platform::fourCC;

// Leaves the detected depth and chroma unset, so the answer can come only from the format; tests
// that need a detected value add it afterwards.
VideoSourceInfo withFormat(platform::FourCharCode format) {
  return VideoSourceInfo{.width = 1920, .height = 1080, .frameRate = 25, .pixelFormat = format};
}

TEST(VideoSourceInfoTest, HighBitDepthFollowsThePixelFormatWhenNothingWasDetected) {
  for (auto format : {fourCC("l10r"), fourCC("v210"), fourCC("x420"), fourCC("x422"), fourCC("x444"), fourCC("xf20"),
                      fourCC("xf22"), fourCC("xf44")}) {
    EXPECT_TRUE(withFormat(format).isHighBitDepth()) << platform::fourCCText(format);
  }
  // Codes 32 and 0 are plain numbers and not four characters. They check that such a code counts
  // as not high instead of failing.
  for (auto format : {fourCC("420v"), fourCC("420f"), fourCC("BGRA"), fourCC("2vuy"), platform::FourCharCode{32},
                      platform::FourCharCode{0}}) {
    EXPECT_FALSE(withFormat(format).isHighBitDepth()) << platform::fourCCText(format);
  }
}

// High means 10 bits or more: a detected 9 is not high even for the 10-bit x420, and a detected 10
// is high even for the 8-bit 420v. Zero and -1 also count as detected, so v210 is not high with
// them; there is no return to the format for odd values.
TEST(VideoSourceInfoTest, DetectedBitDepthWinsOverThePixelFormat) {
  struct Case {
    platform::FourCharCode format;
    std::int64_t detected;
    bool high;
  };
  for (const auto& c : {Case{fourCC("x420"), 8, false}, Case{fourCC("x420"), 9, false}, Case{fourCC("x420"), 10, true},
                        Case{fourCC("420v"), 10, true}, Case{fourCC("420v"), 12, true}, Case{fourCC("v210"), 0, false},
                        Case{fourCC("v210"), -1, false}}) {
    auto info = withFormat(c.format);
    info.detectedBitDepth = c.detected;
    EXPECT_EQ(info.isHighBitDepth(), c.high) << platform::fourCCText(c.format) << " detected " << c.detected;
  }
}

TEST(VideoSourceInfoTest, EffectiveChromaFollowsThePixelFormatWhenNothingWasDetected) {
  struct Case {
    platform::FourCharCode format;
    ChromaSubsampling chroma;
  };
  // RGB formats count as 4:4:4 because they carry full colour for each pixel. Zero and the
  // unrecognised text code fall to 4:2:0.
  for (const auto& c : {
           Case{32, ChromaSubsampling::yuv444},  // 32-bit ARGB has the plain code 32
           Case{fourCC("444v"), ChromaSubsampling::yuv444},
           Case{fourCC("444f"), ChromaSubsampling::yuv444},
           Case{fourCC("BGRA"), ChromaSubsampling::yuv444},
           Case{fourCC("RGhA"), ChromaSubsampling::yuv444},
           Case{fourCC("l10r"), ChromaSubsampling::yuv444},
           Case{fourCC("x444"), ChromaSubsampling::yuv444},
           Case{fourCC("xf44"), ChromaSubsampling::yuv444},
           Case{fourCC("2vuy"), ChromaSubsampling::yuv422},
           Case{fourCC("422v"), ChromaSubsampling::yuv422},
           Case{fourCC("422f"), ChromaSubsampling::yuv422},
           Case{fourCC("yuvf"), ChromaSubsampling::yuv422},
           Case{fourCC("v210"), ChromaSubsampling::yuv422},
           Case{fourCC("x422"), ChromaSubsampling::yuv422},
           Case{fourCC("xf22"), ChromaSubsampling::yuv422},
           Case{fourCC("420v"), ChromaSubsampling::yuv420},
           Case{fourCC("420f"), ChromaSubsampling::yuv420},
           Case{fourCC("x420"), ChromaSubsampling::yuv420},
           Case{fourCC("xf20"), ChromaSubsampling::yuv420},
           Case{fourCC("ARGB"), ChromaSubsampling::yuv420},  // not the numeric ARGB code
           Case{0, ChromaSubsampling::yuv420},
       }) {
    EXPECT_EQ(withFormat(c.format).effectiveChroma(), c.chroma) << platform::fourCCText(c.format);
  }
}

// Both directions are checked, a detected value below what the format implies and one above it, so
// taking the larger or the smaller of the two would fail.
TEST(VideoSourceInfoTest, DetectedChromaWinsOverThePixelFormat) {
  auto info = withFormat(fourCC("BGRA"));
  info.detectedChroma = ChromaSubsampling::yuv420;
  EXPECT_EQ(info.effectiveChroma(), ChromaSubsampling::yuv420);
  info = withFormat(fourCC("420v"));
  info.detectedChroma = ChromaSubsampling::yuv422;
  EXPECT_EQ(info.effectiveChroma(), ChromaSubsampling::yuv422);
}

TEST(VideoSourceInfoTest, EqualOnlyWhenEveryFieldIs) {
  // The optional fields are filled in so that clearing one below is a real change.
  const VideoSourceInfo base{.width = 3840,
                             .height = 2160,
                             .frameRate = 50,
                             .pixelFormat = fourCC("x422"),
                             .isHDR = true,
                             .detectedBitDepth = 10,
                             .detectedChroma = ChromaSubsampling::yuv422,
                             .nativeBitDepth = 10,
                             .storageBitDepth = 10,
                             .alphaDiscarded = false};
  EXPECT_EQ(base, base);
  auto changed = base;
  changed.storageBitDepth.reset();
  EXPECT_NE(changed, base);
  // Restored from the base before each change, so each comparison differs in exactly one field.
  changed = base;
  changed.alphaDiscarded = true;
  EXPECT_NE(changed, base);
  changed = base;
  changed.frameRate = 50.0001;
  EXPECT_NE(changed, base);
}

}  // namespace
}  // namespace qel::core
