#include "color/managed_frame_validation.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "color/managed_colour_grade.hpp"
#include "color/test_pixel_buffers.hpp"
#include "color/video_color_signal.hpp"

namespace qel::color {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

const std::string kLuminanceText = "reference white must be positive and HLG display peak must be 400...2000 nits";
const std::string kCDLText = "CDL needs finite nonnegative slopes/saturation and positive powers";
const std::string kLUTText = "invalid LUT dimensions, domain or samples";

CubeLUT identityLUT(std::int64_t size) {
  CubeLUT lut;
  lut.size = size;
  const auto n = static_cast<std::size_t>(size);
  lut.data.reserve(4 * n * n * n);
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t g = 0; g < n; ++g) {
      for (std::size_t r = 0; r < n; ++r) {
        const float scale = 1.0f / static_cast<float>(n - 1);
        lut.data.insert(lut.data.end(), {r * scale, g * scale, b * scale, 1.0f});
      }
    }
  }
  return lut;
}

TEST(VideoProcessingSettings, DefaultsChangeNothing) {
  const VideoProcessingSettings settings;
  EXPECT_EQ(settings.sdrReferenceWhiteNits, 203.0f);
  EXPECT_EQ(settings.hlgDisplayPeakNits, 1000.0f);
  EXPECT_EQ(settings.sdrReferenceWhiteNits, kManagedFrameSDRReferenceWhiteNits);
  EXPECT_EQ(settings.hlgDisplayPeakNits, kManagedFrameHLGDisplayPeakNits);
  EXPECT_FALSE(settings.appliesGrade());
  EXPECT_EQ(platform::toWire(VideoGradingScope::streamAndPreview), "streamAndPreview");
  EXPECT_FALSE(platform::fromWire<VideoGradingScope>("StreamAndPreview"));
  EXPECT_TRUE(validate(settings));
}

TEST(VideoProcessingSettings, AppliesGradeForALUTOrANonIdentityCDL) {
  VideoProcessingSettings settings;
  settings.cdl = VideoCDL{};
  EXPECT_TRUE(settings.cdl->isIdentity());
  EXPECT_FALSE(settings.appliesGrade());
  settings.cdl->saturation = 1.0001f;
  EXPECT_TRUE(settings.appliesGrade());
  settings.cdl.reset();
  settings.lut = identityLUT(2);
  EXPECT_TRUE(settings.appliesGrade());
}

TEST(HDRToSDRPolicy, ComparesThePeakOnlyForBT2390) {
  EXPECT_EQ(HDRToSDRPolicy::bt2390(1000), HDRToSDRPolicy::bt2390(1000));
  EXPECT_NE(HDRToSDRPolicy::bt2390(1000), HDRToSDRPolicy::bt2390(4000));
  EXPECT_NE(HDRToSDRPolicy::bt2390(1000), HDRToSDRPolicy::reject());
  EXPECT_EQ(HDRToSDRPolicy::reject(), (HDRToSDRPolicy{HDRToSDRPolicy::Kind::reject, 12.0f}));
}

TEST(ManagedFrameValidation, RefusesUnusableSettingsWithTheirTexts) {
  using Edit = std::function<void(VideoProcessingSettings&)>;
  struct Case {
    const char* label;
    Edit edit;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"HLG peak 400", [](auto& s) { s.hlgDisplayPeakNits = 400; }, std::nullopt},
      {"HLG peak 2000", [](auto& s) { s.hlgDisplayPeakNits = 2000; }, std::nullopt},
      {"HLG peak 399", [](auto& s) { s.hlgDisplayPeakNits = 399; }, kLuminanceText},
      {"HLG peak 2001", [](auto& s) { s.hlgDisplayPeakNits = 2001; }, kLuminanceText},
      {"HLG peak NaN", [](auto& s) { s.hlgDisplayPeakNits = kNaN; }, kLuminanceText},
      {"reference white 0", [](auto& s) { s.sdrReferenceWhiteNits = 0; }, kLuminanceText},
      {"reference white infinite", [](auto& s) { s.sdrReferenceWhiteNits = kInfinity; }, kLuminanceText},
      {"CDL slope 0 and offset -1",
       [](auto& s) {
         s.cdl = VideoCDL{{0, 0, 0}, {-1, -1, -1}, {1, 1, 1}, 0};
       },
       std::nullopt},
      {"CDL power 0",
       [](auto& s) {
         s.cdl = VideoCDL{{1, 1, 1}, {0, 0, 0}, {1, 0, 1}, 1};
       },
       kCDLText},
      {"CDL negative slope",
       [](auto& s) {
         s.cdl = VideoCDL{{1, 1, -0.1f}, {0, 0, 0}, {1, 1, 1}, 1};
       },
       kCDLText},
      {"CDL NaN offset",
       [](auto& s) {
         s.cdl = VideoCDL{{1, 1, 1}, {kNaN, 0, 0}, {1, 1, 1}, 1};
       },
       kCDLText},
      {"CDL infinite power",
       [](auto& s) {
         s.cdl = VideoCDL{{1, 1, 1}, {0, 0, 0}, {kInfinity, 1, 1}, 1};
       },
       kCDLText},
      {"CDL negative saturation",
       [](auto& s) {
         s.cdl = VideoCDL{{1, 1, 1}, {0, 0, 0}, {1, 1, 1}, -1};
       },
       kCDLText},
      {"LUT size 2", [](auto& s) { s.lut = identityLUT(2); }, std::nullopt},
      {"LUT size 257",
       [](auto& s) {
         s.lut = identityLUT(2);
         s.lut->size = 257;
       },
       kLUTText},
      {"LUT size 1",
       [](auto& s) {
         s.lut = identityLUT(2);
         s.lut->size = 1;
         s.lut->data.resize(4);
       },
       kLUTText},
      {"LUT one float short",
       [](auto& s) {
         s.lut = identityLUT(3);
         s.lut->data.pop_back();
       },
       kLUTText},
      {"LUT empty domain",
       [](auto& s) {
         s.lut = identityLUT(2);
         s.lut->domainMax[1] = 0;
       },
       kLUTText},
      {"LUT NaN domain",
       [](auto& s) {
         s.lut = identityLUT(2);
         s.lut->domainMin[2] = kNaN;
       },
       kLUTText},
      // Samples are not this check's business.
      {"LUT infinite sample",
       [](auto& s) {
         s.lut = identityLUT(2);
         s.lut->data[0] = kInfinity;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VideoProcessingSettings settings;
    c.edit(settings);
    const auto result = validate(settings);
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().description();
      EXPECT_EQ(*result, settings);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ManagedVideoProcessingError::invalidSettings(*c.error));
    EXPECT_EQ(result.error().description(), "Invalid video processing settings: " + *c.error);
  }
}

TEST(ManagedFrameValidation, TheLuminanceCheckComesFirst) {
  VideoProcessingSettings settings;
  settings.sdrReferenceWhiteNits = -1;
  settings.cdl = VideoCDL{{-1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 1};
  settings.lut = CubeLUT{};
  EXPECT_EQ(validate(settings).error().detail, kLuminanceText);
  settings.sdrReferenceWhiteNits = 100;
  EXPECT_EQ(validate(settings).error().detail, kCDLText);
}

TEST(ManagedFrameValidation, ReportsTheSourceIssueOfABuffer) {
  auto buffer = testing::makeBuffer();
  EXPECT_FALSE(sourceColorIssue(*buffer));
  buffer->attachments().set(VideoColorSignal::issueAttachmentKey, 3.0);
  EXPECT_FALSE(sourceColorIssue(*buffer));
  buffer->attachments().set(VideoColorSignal::issueAttachmentKey, std::string("NDI declares unsupported transfer"));
  const auto error = sourceColorIssue(*buffer);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ManagedVideoProcessingError::Kind::unsupportedSource);
  EXPECT_EQ(error->description(),
            "Unsupported source colour: NDI declares unsupported transfer; select a supported source override");
  EXPECT_EQ(ManagedVideoProcessingError::hdrHighlightPolicyRequired().description(),
            "HDR to SDR requires an explicit highlight mapping policy");
  EXPECT_EQ(ManagedVideoProcessingError::processingFailed("shader").description(),
            "Video colour processing failed: shader");
}

// ---- CPU reference of the grade ---------------------------------------------------

TEST(ManagedColourGrade, CDLIsClampedBelowOnlyAndSaturatesAroundASCLuma) {
  const VideoCDL cdl{{2, 1, 0.5f}, {0.1f, -0.5f, 0}, {1, 2, 1}, 1};
  const RGBCode out = applyCDL({0.8f, 0.25f, 0.4f}, cdl);
  EXPECT_FLOAT_EQ(out[0], 1.7f);  // above 1: nothing clamps after the CDL
  EXPECT_FLOAT_EQ(out[1], 0.0f);  // max(0.25 - 0.5, 0)^2
  EXPECT_FLOAT_EQ(out[2], 0.2f);

  const VideoCDL grey{{1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 0};
  const RGBCode mono = applyCDL({1, 0, 0}, grey);
  for (float channel : mono) EXPECT_FLOAT_EQ(channel, 0.2126f);
  const VideoCDL boosted{{1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 2};
  const RGBCode vivid = applyCDL({0.5f, 0.5f, 1.0f}, boosted);
  const float luma = 0.2126f * 0.5f + 0.7152f * 0.5f + 0.0722f;
  EXPECT_FLOAT_EQ(vivid[2], luma + 2 * (1.0f - luma));
  EXPECT_FLOAT_EQ(vivid[0], luma + 2 * (0.5f - luma));

  const RGBCode identity = applyCDL({0.3f, 0.6f, 0.9f}, VideoCDL{});
  EXPECT_FLOAT_EQ(identity[0], 0.3f);
  EXPECT_FLOAT_EQ(identity[1], 0.6f);
  EXPECT_FLOAT_EQ(identity[2], 0.9f);
}

TEST(ManagedColourGrade, LUTLookupIsTrilinearWithTheInputClampedToTheDomain) {
  CubeLUT lut = identityLUT(3);
  // Make the table non-linear so interpolation shows: square the red output.
  for (std::size_t i = 0; i < lut.data.size(); i += 4) lut.data[i] *= lut.data[i];
  // Entries: red 0, 0.25, 1 at r = 0, 1, 2. Input 0.75 sits halfway between r = 1 and 2.
  RGBCode out = lookUpCubeLUT({0.75f, 0.5f, 0.25f}, lut);
  EXPECT_FLOAT_EQ(out[0], 0.625f);
  EXPECT_FLOAT_EQ(out[1], 0.5f);
  EXPECT_FLOAT_EQ(out[2], 0.25f);

  out = lookUpCubeLUT({1.7f, -3.0f, std::nanf("")}, lut);
  EXPECT_EQ(out, (RGBCode{1.0f, 0.0f, 0.0f}));

  lut.domainMin = {-1, -1, -1};
  lut.domainMax = {1, 1, 1};
  out = lookUpCubeLUT({0.0f, 0.0f, 1.0f}, lut);
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  EXPECT_FLOAT_EQ(out[1], 0.5f);
  EXPECT_FLOAT_EQ(out[2], 1.0f);
}

TEST(ManagedColourGrade, AppliesTheCDLThenTheLUTAndLeavesBrokenTablesAlone) {
  CubeLUT lut = identityLUT(2);
  for (std::size_t i = 0; i < lut.data.size(); i += 4) lut.data[i] = 1.0f - lut.data[i];  // invert red
  const VideoCDL cdl{{2, 1, 1}, {0, 0, 0}, {1, 1, 1}, 1};
  // CDL takes red 0.4 to 0.8 first; the inverting LUT then gives 0.2.
  const RGBCode graded = manageColourGrade({0.4f, 0.5f, 0.5f}, &cdl, &lut);
  EXPECT_FLOAT_EQ(graded[0], 0.2f);
  EXPECT_EQ(manageColourGrade({0.4f, 0.5f, 0.5f}, nullptr, nullptr), (RGBCode{0.4f, 0.5f, 0.5f}));

  CubeLUT broken = identityLUT(2);
  broken.size = 40;  // data for size 2 only: must not be read past its end
  EXPECT_EQ(lookUpCubeLUT({0.9f, 0.9f, 0.9f}, broken), (RGBCode{0.9f, 0.9f, 0.9f}));
}

}  // namespace
}  // namespace qel::color
