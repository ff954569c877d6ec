// The output test's moving overlay: its geometry, the sweep marker, the
// texts read back from the picture, and the dynamic-surface self-check.
#include <gtest/gtest.h>

#include <string>

#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/output_test_motion_overlay.hpp"
#include "capture/output_test_signal_overlay_probe.hpp"
#include "overlay_text.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::capture {
namespace {

namespace p = platform;

// Turns a refused create() into a null pointer, so a caller can stop on ASSERT_NE instead of using
// an empty result.
std::shared_ptr<p::PixelBuffer> picture(p::FourCharCode format, int width, int height) {
  auto made = p::PixelBuffer::create(format, width, height);
  return made ? std::shared_ptr<p::PixelBuffer>(std::move(*made)) : nullptr;
}

TEST(MotionOverlayTest, GeometryFollowsThePictureSize) {
  struct Case {
    int width, height;
    MotionOverlayGeometry expected;
  };
  // The 1920x1080 row by hand: the band is a ninth of the height (1080 / 9 = 120) and sits at the
  // bottom (1080 - 120 = 960), the margin is a fortieth of the width (48), and the ramp takes a
  // third of the band (40). rampSpan is the distance from the first ramp column to the last, hence
  // the extra one taken off: 1920 - 2 * 48 - 1 = 1823.
  const Case cases[] = {
      {1920, 1080, {.bandHeight = 120, .bandTop = 960, .margin = 48, .rampHeight = 40, .rampSpan = 1823,
                    .cellSize = 4, .textTop = 1008}},
      {1280, 720, {.bandHeight = 80, .bandTop = 640, .margin = 32, .rampHeight = 26, .rampSpan = 1215,
                   .cellSize = 2, .textTop = 671}},
      {3840, 2160, {.bandHeight = 240, .bandTop = 1920, .margin = 96, .rampHeight = 80, .rampSpan = 3647,
                    .cellSize = 6, .textTop = 2012}},
      // Small pictures: a 72-row band (or the whole picture), a 12-column
      // margin below 480 columns, one-pixel cells, the text kept inside.
      {320, 180, {.bandHeight = 72, .bandTop = 108, .margin = 12, .rampHeight = 24, .rampSpan = 295,
                  .cellSize = 1, .textTop = 137}},
      {64, 40, {.bandHeight = 40, .bandTop = 0, .margin = 12, .rampHeight = 16, .rampSpan = 39, .cellSize = 1,
                .textTop = 21}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(motionOverlayGeometry(c.width, c.height), c.expected) << c.width << "x" << c.height;
  }
}

TEST(MotionOverlayTest, TheMarkerSweepsTheRampOnceEveryFourSeconds) {
  const auto g = motionOverlayGeometry(1920, 1080);
  // Frame 50 at 25 fps is 2 s, half a sweep, so the marker stands at 48 + 911 = 959; frame 100
  // wraps to the start. At 30000/1001 the sweep is counted in 120 whole frames, not in exact
  // seconds: 120 frames last 4.004 s, yet the marker is back at column 48.
  EXPECT_EQ(motionOverlayMarkerColumn(g, 0, 25, 1), 48);
  EXPECT_EQ(motionOverlayMarkerColumn(g, 50, 25, 1), 48 + 1823 / 2);
  EXPECT_EQ(motionOverlayMarkerColumn(g, 100, 25, 1), 48);
  EXPECT_EQ(motionOverlayMarkerColumn(g, 120, 30000, 1001), 48);

  auto buffer = picture(p::kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange, 1920, 1080);
  drawMotionOverlay(*buffer, 50, 25, 1);
  const int marker = 48 + 1823 / 2;
  // The marker is three columns wide: marker + 2 is still white and marker + 3 shows the ramp
  // again. Row 999 is the last ramp row, 960 + 40 - 1.
  EXPECT_EQ(test_support::overlayLuma(*buffer, marker, 970), 940);
  EXPECT_EQ(test_support::overlayLuma(*buffer, marker + 2, 999), 940);
  EXPECT_LT(test_support::overlayLuma(*buffer, marker + 3, 970), 940);
  EXPECT_EQ(test_support::overlayLuma(*buffer, 48, 960), 64) << "the ramp starts at black";
  EXPECT_EQ(test_support::overlayLuma(*buffer, 1920 - 49, 960), 940) << "and ends at white";
  EXPECT_EQ(test_support::overlayLuma(*buffer, 10, 960), 0) << "the margin is left alone";
}

TEST(MotionOverlayTest, TextsReadBackFromThePicture) {
  struct Case {
    p::FourCharCode format;
    int width, height;
    std::int64_t frame;
    std::int32_t numerator, denominator;
    std::string timecode, counter;
  };
  // Frame 1800 at 30000/1001 is the first of minute one, where drop-frame counting skips numbers
  // 00 and 01, so it reads 02. Its semicolon has no cells and comes back as a space. Frame 90061
  // at 25 fps is 3602 s and 11 frames, so 01:00:02:11 with a drawn colon.
  const Case cases[] = {
      {p::kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange, 1280, 720, 1800, 30000, 1001, "00:01:00 02",
       "0000001800"},
      {p::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 1920, 1080, 1800, 30000, 1001, "00:01:00 02",
       "0000001800"},
      {p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, 640, 360, 90061, 25, 1, "01:00:02:11", "0000090061"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter + " " + std::to_string(c.width));
    auto buffer = picture(c.format, c.width, c.height);
    ASSERT_NE(buffer, nullptr);
    drawMotionOverlay(*buffer, c.frame, c.numerator, c.denominator);
    EXPECT_EQ(motionOverlayTimecodeText(c.frame, c.numerator, c.denominator).size(), 11u);
    EXPECT_EQ(test_support::readOverlayTimecode(*buffer), c.timecode);
    EXPECT_EQ(test_support::readOverlayCounter(*buffer), c.counter);
    // Chroma under the band is neutral.
    const auto chromaRow = buffer->row(1, buffer->planeHeight(1) - 1);
    const bool wide = test_support::overlayIsWide(*buffer);
    const int x = buffer->planeWidth(1) / 2;
    // A Cb/Cr pair takes four bytes in the 10-bit formats and two in the 8-bit one, so the byte
    // offset of column x differs. Neutral is the middle of the range, 512 of 1024 or 128 of 256.
    EXPECT_EQ(wide ? p::loadHigh10(chromaRow.data() + 4 * x) : chromaRow[2 * static_cast<std::size_t>(x)],
              wide ? 512 : 128);
  }
}

TEST(MotionOverlayTest, GlyphsFollowTheCellTable) {
  // Five rows from top to bottom, three bits each with the left cell highest: '4' is 101, 101,
  // 111, 001, 001.
  EXPECT_EQ(motionOverlayGlyph('4'), (std::array<std::uint8_t, 5>{5, 5, 7, 1, 1}));
  EXPECT_EQ(motionOverlayGlyph(':'), (std::array<std::uint8_t, 5>{0, 2, 0, 2, 0}));
  EXPECT_EQ(motionOverlayGlyph(';'), (std::array<std::uint8_t, 5>{}));
  EXPECT_EQ(motionOverlayCounterText(42), "0000000042");
  // Needs both a 1001 denominator and a suitable nominal rate: 24000/1001 and 30/1 each fail on
  // one of the two.
  EXPECT_TRUE(outputTestUsesDropFrame(60000, 1001));
  EXPECT_FALSE(outputTestUsesDropFrame(24000, 1001));
  EXPECT_FALSE(outputTestUsesDropFrame(30, 1));

  // A one-plane picture is left alone.
  auto packed = picture(p::kCVPixelFormatType_422YpCbCr8, 64, 40);
  ASSERT_NE(packed, nullptr);
  drawMotionOverlay(*packed, 5, 25, 1);
  EXPECT_EQ(packed->row(0, 39)[0], 0);
}

TEST(OutputTestSignalOverlayProbeTest, HoldsWithTheOverlayAndFailsWithoutIt) {
  EXPECT_TRUE(OutputTestSignalOverlayProbe::verify());
  auto converter = QELGpuConverter::create();
  EXPECT_TRUE(OutputTestSignalOverlayProbe::verify(converter.get(), drawMotionOverlay));
  // A drawer that does nothing must make the probe fail; otherwise a pass would say nothing about
  // the picture. Without a converter there is also no pass.
  EXPECT_FALSE(OutputTestSignalOverlayProbe::verify(converter.get(), [](auto&, auto, auto, auto) {}));
  EXPECT_FALSE(OutputTestSignalOverlayProbe::verify(nullptr, drawMotionOverlay));
}

}  // namespace
}  // namespace qel::capture
