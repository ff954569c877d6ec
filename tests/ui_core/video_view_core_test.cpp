#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/presentation_layer.hpp"
#include "ui/core/video/video_dynamic_range_presentation_state.hpp"
#include "ui/core/video/video_pixel_format_hint.hpp"
#include "ui/core/video/video_view_coordination.hpp"

namespace qel::ui {
namespace {

using platform::PresentationPixelFormat;
using State = VideoDynamicRangePresentationState;

TEST(VideoPixelFormatHintTest, EachHintSetsItsFormatColourSpaceAndExtendedRange) {
  struct Case {
    VideoPixelFormatHint hint;
    bool hdrEnabled;
    VideoPixelFormatSettings expected;
  };
  const Case cases[] = {
      // The plain 8-bit format, never an sRGB-encoding one.
      {VideoPixelFormatHint::sdr8Bit, false, {PresentationPixelFormat::bgra8Unorm, true, false}},
      {VideoPixelFormatHint::sdr10Bit, false, {PresentationPixelFormat::bgr10a2Unorm, true, false}},
      {VideoPixelFormatHint::hdr, false, {PresentationPixelFormat::rgba16Float, false, true}},
      // HDR enabled forces `hdr` whatever was asked.
      {VideoPixelFormatHint::sdr8Bit, true, {PresentationPixelFormat::rgba16Float, false, true}},
      {VideoPixelFormatHint::sdr10Bit, true, {PresentationPixelFormat::rgba16Float, false, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixelFormatSettings(storedPixelFormatHint(c.hint, c.hdrEnabled)), c.expected)
        << static_cast<int>(c.hint) << " hdr " << c.hdrEnabled;
  }
}

TEST(VideoPixelFormatHintTest, FrameRateIsTheScreensAtLeastSixty) {
  EXPECT_EQ(preferredFramesPerSecond(120.0), 120);
  EXPECT_EQ(preferredFramesPerSecond(30.0), 60);
  EXPECT_EQ(preferredFramesPerSecond(std::nullopt), 60);
  EXPECT_EQ(preferredFramesPerSecond(0.0), 60);
  EXPECT_EQ(preferredFramesPerSecond(std::numeric_limits<double>::quiet_NaN()), 60);
  EXPECT_EQ(preferredFramesPerSecond(143.98), 144);
}

TEST(VideoDynamicRangePresentationStateTest, RawTextsAndJsonRoundTripAndOtherTextsFail) {
  const std::pair<State, std::string> cases[] = {{State::sdr, "SDR presentation"},
                                                 {State::xdrActive, "XDR presentation active"},
                                                 {State::hdrToneMappedToSDR, "HDR tone-mapped to SDR"}};
  for (const auto& [state, raw] : cases) {
    EXPECT_EQ(rawValue(state), raw);
    EXPECT_EQ(videoDynamicRangePresentationState(raw), state);
    platform::Json json;
    to_json(json, state);
    EXPECT_EQ(json, platform::Json(raw));
    EXPECT_EQ(decodeVideoDynamicRangePresentationState(json), state);
  }
  EXPECT_EQ(videoDynamicRangePresentationState("sdr"), std::nullopt);
  EXPECT_EQ(videoDynamicRangePresentationState(""), std::nullopt);
  EXPECT_FALSE(decodeVideoDynamicRangePresentationState(platform::Json("SDR")).has_value());
  EXPECT_FALSE(decodeVideoDynamicRangePresentationState(platform::Json(3)).has_value());
}

TEST(VideoDynamicRangePresentationClassifierTest, OnlyCurrentHeadroomAboveOnePointZeroFiveWithAnEdrLayerIsActive) {
  struct Case {
    bool hdrEnabled;
    float headroom;
    bool wantsEDR, halfFloat, colorSpace;
    State expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {true, 1.06f, true, true, true, State::xdrActive},
      {true, 1.05f, true, true, true, State::hdrToneMappedToSDR},
      {true, nan, true, true, true, State::hdrToneMappedToSDR},
      {true, 2.0f, true, true, false, State::hdrToneMappedToSDR},  // no colour space
      {true, 2.0f, false, true, true, State::hdrToneMappedToSDR},
      {true, 2.0f, true, false, true, State::hdrToneMappedToSDR},
      {true, 1.0f, true, true, true, State::hdrToneMappedToSDR},  // what X11 reports
      {false, 4.0f, true, true, true, State::sdr},
      {false, 1.0f, false, false, false, State::sdr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VideoDynamicRangePresentationClassifier::classify(c.hdrEnabled, c.headroom, c.wantsEDR, c.halfFloat,
                                                                c.colorSpace),
              c.expected)
        << c.hdrEnabled << " " << c.headroom << " " << c.wantsEDR << c.halfFloat << c.colorSpace;
  }
}

TEST(VideoDynamicRangeReporterTest, ReportsTheFirstStateAndThenOnlyChanges) {
  VideoDynamicRangeReporter reporter;
  std::vector<State> reported;
  reporter.setCallback([&](State s) { reported.push_back(s); });
  reporter.setPresentationState(State::hdrToneMappedToSDR);
  reporter.setPresentationState(State::hdrToneMappedToSDR);
  reporter.setPresentationState(State::sdr);
  reporter.setPresentationState(State::sdr);
  EXPECT_EQ(reported, (std::vector<State>{State::hdrToneMappedToSDR, State::sdr}));
  EXPECT_EQ(reporter.lastState(), State::sdr);
}

TEST(VideoDrawCounterTest, EveryThirtiethDrawClassifiesAndTheCountWraps) {
  VideoDrawCounter counter;
  for (int draw = 1; draw <= 29; ++draw) EXPECT_FALSE(counter.countDraw()) << draw;
  EXPECT_TRUE(counter.countDraw());
  for (int draw = 31; draw <= 59; ++draw) EXPECT_FALSE(counter.countDraw()) << draw;
  EXPECT_TRUE(counter.countDraw());
  counter.setCountForTesting(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(counter.countDraw());  // wraps to 0, a multiple of 30
  EXPECT_EQ(counter.count(), 0u);
}

TEST(VideoLayerConfigurationRecordTest, RunsOnKeyFormatOrLayerChangeOrForceAndAlwaysWithoutKey) {
  platform::MemoryPresentationLayer layer;
  platform::MemoryPresentationLayer otherLayer;
  int runs = 0;
  auto configuration = [&](std::optional<std::string> key, VideoPixelFormatHint format) {
    return VideoLayerConfiguration{std::move(key), format, [&](platform::PresentationLayer&) { ++runs; }};
  };
  VideoLayerConfigurationRecord record;
  EXPECT_FALSE(record.apply(layer, true));  // nothing configured
  record.setConfiguration(configuration("a", VideoPixelFormatHint::sdr8Bit));
  struct Step {
    std::optional<std::string> key;
    VideoPixelFormatHint format;
    bool otherLayer;
    bool force;
    int runsAfter;
  };
  const Step steps[] = {
      {"a", VideoPixelFormatHint::sdr8Bit, false, false, 1},      // first run
      {"a", VideoPixelFormatHint::sdr8Bit, false, false, 1},      // unchanged
      {"b", VideoPixelFormatHint::sdr8Bit, false, false, 2},      // key
      {"b", VideoPixelFormatHint::hdr, false, false, 3},          // format
      {"b", VideoPixelFormatHint::hdr, true, false, 4},           // layer
      {"b", VideoPixelFormatHint::hdr, true, true, 5},            // forced
      {std::nullopt, VideoPixelFormatHint::hdr, true, false, 6},  // no key: every call
      {std::nullopt, VideoPixelFormatHint::hdr, true, false, 7},
  };
  for (const auto& step : steps) {
    record.setConfiguration(configuration(step.key, step.format));
    record.apply(step.otherLayer ? static_cast<platform::PresentationLayer&>(otherLayer) : layer, step.force);
    EXPECT_EQ(runs, step.runsAfter) << step.key.value_or("(none)") << " " << static_cast<int>(step.format);
  }
  // Without a callback the run is still recorded.
  record.setConfiguration(VideoLayerConfiguration{"c", VideoPixelFormatHint::hdr, nullptr});
  EXPECT_TRUE(record.apply(layer, false));
  record.setConfiguration(configuration("c", VideoPixelFormatHint::hdr));
  EXPECT_FALSE(record.apply(layer, false));
  EXPECT_EQ(runs, 7);
}

}  // namespace
}  // namespace qel::ui
