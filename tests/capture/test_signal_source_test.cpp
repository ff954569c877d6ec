// The test signal source: the code values its patterns put into every
// bi-planar format, the ring it hands out, the timestamps it makes up, and
// the sizes it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "capture/test_signal_source.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "support/log_capture.hpp"

namespace qel::capture {
namespace test_signal_test {

using platform::fourCC;
using Pattern = TestSignalSource::Pattern;

// The tests start a source on a chosen pattern, size and format, take a picture and read single
// samples back out of its planes. Expected values are either worked out by hand for full HD or
// taken from a TestSignalPatternLayout of the same size. A picture exists only between a
// successful start and the stop, so firstPicture does both steps and the edge tests build on it.
// Further tests follow the frame counter through timestamps, ring order and restarts, and check
// refused starts, the choice of format and the tone.
constexpr std::array<platform::FourCharCode, 12> kBiPlanarFormats{
    fourCC("420v"), fourCC("420f"), fourCC("422v"), fourCC("422f"), fourCC("444v"), fourCC("444f"),
    fourCC("x420"), fourCC("xf20"), fourCC("x422"), fourCC("xf22"), fourCC("x444"), fourCC("xf44")};

// One stored sample as its 8-bit code value; `raw` is the stored number.
struct StoredSample {
  // Kept beside the code because a ten-bit sample's low byte is lost in the conversion to eight
  // bits.
  unsigned raw = 0;
  unsigned code = 0;
};

// The index counts stored samples, not pixels: in the chroma plane Cb sits at even indexes and Cr
// at the odd one after it. Ten-bit samples take two bytes, low byte first, so the bytes 00 EB give
// the word 0xEB00 and the code 0xEB, or 235.
StoredSample sampleAt(const platform::PixelBuffer& buffer, std::size_t plane, int row, int index) {
  const bool tenBit = buffer.formatInfo().storage == platform::SampleStorage::high10In16;
  const std::uint8_t* at = buffer.row(plane, row).data();
  if (!tenBit) return {at[index], at[index]};
  const unsigned word = at[2 * index] | (at[2 * index + 1] << 8);
  return {word, word >> 8};
}

// Finds the chroma sample that covers a luma position. In 4:2:0 the pixel (5, 3) belongs to pair 2
// of chroma row 1, stored at indexes 4 and 5; in 4:4:4 it has a pair of its own at indexes 10 and
// 11.
YCbCrCode codeAt(const platform::PixelBuffer& buffer, int x, int y) {
  const auto chroma = buffer.formatInfo().chroma;
  const int pair = chroma == platform::PixelChroma::yuv444 ? x : x / 2;
  const int chromaRow = chroma == platform::PixelChroma::yuv420 ? y / 2 : y;
  return {static_cast<std::uint8_t>(sampleAt(buffer, 0, y, x).code),
          static_cast<std::uint8_t>(sampleAt(buffer, 1, chromaRow, 2 * pair).code),
          static_cast<std::uint8_t>(sampleAt(buffer, 1, chromaRow, 2 * pair + 1).code)};
}

// Returns null when the start or the capture fails. The checks are EXPECT because ASSERT cannot be
// used in a function that returns a value, so callers assert on the pointer before reading from
// it.
std::shared_ptr<platform::PixelBuffer> firstPicture(TestSignalSource& source) {
  const auto started = source.start();
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
  auto frame = source.captureFrame();
  EXPECT_TRUE(frame.has_value());
  return frame ? frame->pixelBuffer : nullptr;
}

struct Probe {
  int x;
  int y;
  YCbCrCode expected;
};

// Both chroma codes at 128 mean no colour.
constexpr YCbCrCode grey(std::uint8_t y) { return {y, 128, 128}; }

TEST(TestSignalPattern, RawValuesNameExactlyFivePatterns) {
  for (const auto pattern : allTestSignalPatterns) {
    EXPECT_EQ(testSignalPatternFromRawValue(rawValue(pattern)), pattern);
  }
  EXPECT_EQ(testSignalPatternFromRawValue("BT.2111 HDR"), Pattern::bt2111Bars);
  // Names match as a whole and with their exact case; neither a prefix nor a near spelling is
  // accepted.
  for (const char* text : {"bt.2111 hdr", "BT.2111", "75%Bars", "", "50% Grey"}) {
    EXPECT_FALSE(testSignalPatternFromRawValue(text).has_value()) << text;
  }
}

TEST(TestSignalSource, SmpteBarsAtFullHDHaveTheirEdgesWhereTheGeometryPutsThem) {
  // 4:4:4 gives each pixel its own chroma, so an edge at an odd column can be probed exactly. With
  // halved chroma, columns 444 and 445 would share one pair.
  TestSignalSource source(Pattern::smpteBars, 1920, 1080, 25, fourCC("444v"));
  const auto picture = firstPicture(source);
  ASSERT_TRUE(picture);
  // Left panel 240 wide, bars 205 wide from 240, right panel from 1675; top
  // band to line 722, middle to 809; the pluge's steps are 68 wide from 855.
  const std::vector<Probe> probes{
      {239, 0, grey(104)},         {240, 0, {180, 128, 128}},    {444, 0, {180, 128, 128}},  {445, 0, {168, 44, 136}},
      {1674, 722, {28, 212, 120}}, {1675, 722, grey(104)},       {239, 723, {188, 154, 16}}, {240, 723, grey(16)},
      {1674, 809, grey(235)},      {1675, 809, {32, 240, 118}},  {0, 810, {219, 16, 138}},   {240, 810, {61, 153, 99}},
      {445, 1079, grey(235)},      {650, 1079, {35, 174, 152}},  {855, 1079, grey(12)},      {922, 1079, grey(12)},
      {923, 1079, grey(16)},       {990, 1079, grey(16)},        {991, 1079, grey(20)},      {1059, 1079, grey(20)},
      {1060, 1079, grey(16)},      {1919, 1079, {63, 102, 240}},
  };
  // Many probes sit on the two sides of an edge: 444 is the last column of the first bar (240 +
  // 205 - 1) and 445 the first of the second. Seven bars end at 240 + 7 * 205 = 1675, where the
  // right panel begins.
  for (const auto& probe : probes) {
    EXPECT_EQ(codeAt(*picture, probe.x, probe.y), probe.expected) << probe.x << "," << probe.y;
  }
}

TEST(TestSignalSource, WideGamutBarsAtFullHDHaveTheirEdgesWhereTheGeometryPutsThem) {
  TestSignalSource source(Pattern::bt2111Bars, 1920, 1080, 25, fourCC("444v"));
  const auto picture = firstPicture(source);
  ASSERT_TRUE(picture);
  // These probes straddle the line breaks at 90, 630 and 720 and the right panel's edge, which
  // lies at column 1680 here and not at 1675 as in the SMPTE pattern.
  std::vector<Probe> probes{
      {239, 0, grey(103)},        {240, 0, {235, 128, 128}},  {1679, 89, {29, 240, 119}}, {1680, 89, grey(103)},
      {240, 90, {180, 128, 128}}, {445, 629, {171, 44, 135}}, {0, 630, grey(180)},        {240, 630, grey(1)},
      {444, 630, grey(1)},        {445, 630, grey(16)},       {1679, 719, grey(254)},     {239, 720, grey(16)},
      {240, 720, grey(1)},        {1679, 809, grey(254)},     {1680, 809, grey(16)},      {1919, 1079, {50, 196, 133}},
  };
  // The bottom row's fifteen segments end at these columns.
  const std::vector<int> ends{80, 160, 240, 376, 446, 514, 584, 652, 722, 960, 1398, 1680, 1760, 1840, 1920};
  const std::vector<YCbCrCode> segments{{173, 77, 131},  {166, 135, 106}, {158, 83, 107}, grey(16), grey(12),  grey(16),
                                        grey(20),        grey(16),        grey(25),       grey(16), grey(180), grey(16),
                                        {102, 169, 170}, {90, 101, 176},  {50, 196, 133}};
  // The ends are exclusive, so segment i runs from ends[i - 1] to ends[i] - 1. Its last column is
  // probed on the band's first line and its first column on the picture's last line: segment 3 at
  // (375, 810) and (240, 1079). The first segment has no end before it, hence the check on i.
  for (std::size_t i = 0; i < ends.size(); ++i) {
    probes.push_back({ends[i] - 1, 810, segments[i]});
    if (i > 0) probes.push_back({ends[i - 1], 1079, segments[i]});
  }
  for (const auto& probe : probes) {
    EXPECT_EQ(codeAt(*picture, probe.x, probe.y), probe.expected) << probe.x << "," << probe.y;
  }
}

TEST(TestSignalSource, TenBitBuffersHoldTheCodeValueTimes256) {
  TestSignalSource source(Pattern::bt2111Bars, 1920, 1080, 25, fourCC("x422"));
  const auto picture = firstPicture(source);
  ASSERT_TRUE(picture);
  // The ten bits sit at the top of the word: 940 * 64 = 235 * 256 = 0xEB00.
  EXPECT_EQ(sampleAt(*picture, 0, 0, 240).raw, 0xEB00u);  // 100% white, 10-bit code 940
  // With 4:2:2 chroma, column 240 is pair 120, whose two samples are at indexes 240 and 241.
  EXPECT_EQ(sampleAt(*picture, 1, 0, 240).raw, 0x8000u);  // its Cb
  EXPECT_EQ(sampleAt(*picture, 1, 0, 241).raw, 0x8000u);  // its Cr
}

// Every sample of every bi-planar format, video or full range, 8 or 10
// bits, against the pattern's own colours. The height is odd, and its lines
// fall so that the last 4:2:0 chroma row, which has no luma pair of its
// own, would differ if it were taken from the last line instead of
// repeating the row above.
TEST(TestSignalSource, EveryBiPlanarFormatReceivesThePatternsCodeValues) {
  constexpr int width = 64;
  constexpr int height = 7;
  // Built separately from the source, as the reference for both planes.
  const auto layout = TestSignalPatternLayout::make(Pattern::smpteBars, width, height);
  ASSERT_TRUE(layout.has_value());
  ASSERT_NE(layout->colourAt(0, 4), layout->colourAt(0, 6));
  for (const auto format : kBiPlanarFormats) {
    SCOPED_TRACE(platform::fourCCText(format));
    TestSignalSource source(Pattern::smpteBars, width, height, 25, format);
    const auto picture = firstPicture(source);
    ASSERT_TRUE(picture);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) ASSERT_EQ(sampleAt(*picture, 0, y, x).code, layout->colourAt(x, y).y);
    }
    const auto chroma = picture->formatInfo().chroma;
    // Where two pixels share a chroma pair, the left one supplies the colour: pair 3 is compared
    // with column 6.
    const int step = chroma == platform::PixelChroma::yuv444 ? 1 : 2;
    for (int row = 0; row < picture->planeHeight(1); ++row) {
      int y = chroma == platform::PixelChroma::yuv420 ? 2 * row : row;
      // An odd height's last 4:2:0 row repeats the one above.
      if (chroma == platform::PixelChroma::yuv420 && y + 1 >= height && y > 0) y -= 2;
      // The chroma plane's width counts Cb and Cr pairs, so a row holds twice as many samples.
      for (int pair = 0; pair < picture->planeWidth(1); ++pair) {
        const auto expected = layout->colourAt(pair * step, y);
        ASSERT_EQ(sampleAt(*picture, 1, row, 2 * pair).code, expected.cb) << row << "," << pair;
        ASSERT_EQ(sampleAt(*picture, 1, row, 2 * pair + 1).code, expected.cr) << row << "," << pair;
      }
    }
  }
}

TEST(TestSignalSource, FormatsWithoutAnInterleavedChromaPlaneAreCreatedButLeftUndrawn) {
  for (const auto format : {fourCC("BGRA"), fourCC("2vuy"), fourCC("y420")}) {
    SCOPED_TRACE(platform::fourCCText(format));
    // Too narrow for the bars, yet accepted: nothing is drawn.
    TestSignalSource source(Pattern::smpteBars, 6, 4, 25, format);
    const auto picture = firstPicture(source);
    ASSERT_TRUE(picture);
    // The ring is still filled completely, since these formats skip the drawing and not the
    // creation.
    EXPECT_EQ(source.bufferCount(), TestSignalSource::ringSize);
    for (std::size_t plane = 0; plane < picture->planeCount(); ++plane) {
      // Undrawn means zero in every byte, not leftover memory.
      for (const auto byte : picture->planeBytes(plane)) ASSERT_EQ(byte, 0);
    }
  }
}

TEST(TestSignalSource, RefusesWidthsThatLeaveTheBarsZeroWide) {
  struct Case {
    Pattern pattern;
    std::int64_t width;
    bool accepted;
  };
  // Acceptance does not simply grow with the width. The SMPTE side panels take an eighth each, as
  // 240 of 1920 does: width 8 leaves 6 pixels for seven bars, which is zero each, while width 9
  // leaves 7 and width 7 has no panels at all. Ramp and solid grey have no bars and accept a
  // single column.
  const std::vector<Case> cases{
      {Pattern::smpteBars, 6, false}, {Pattern::smpteBars, 8, false},  {Pattern::smpteBars, 7, true},
      {Pattern::smpteBars, 9, true},  {Pattern::bt2111Bars, 6, false}, {Pattern::bt2111Bars, 8, false},
      {Pattern::bt2111Bars, 7, true}, {Pattern::bt2111Bars, 9, true},  {Pattern::bars75, 6, false},
      {Pattern::bars75, 7, true},     {Pattern::ramp, 1, true},        {Pattern::solidGray, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.pattern)) + " width " + std::to_string(c.width));
    TestSignalSource source(c.pattern, c.width, 3, 25, fourCC("420v"));
    const auto started = source.start();
    EXPECT_EQ(started.has_value(), c.accepted);
    // A refused start must not leave the source marked as running.
    EXPECT_EQ(source.isRunning(), c.accepted);
    if (c.accepted) {
      // The last bar reaches the right-hand side (or its panel).
      const auto picture = source.captureFrame()->pixelBuffer;
      const auto layout = TestSignalPatternLayout::make(c.pattern, c.width, 3);
      // The rightmost column would show a picture that stops short through rounding.
      EXPECT_EQ(sampleAt(*picture, 0, 0, static_cast<int>(c.width) - 1).code, layout->colourAt(c.width - 1, 0).y);
    } else {
      EXPECT_EQ(started.error().domain, "TestSignalSource");
      EXPECT_EQ(started.error().code, TestSignalSource::sizeTooSmallCode);
      EXPECT_EQ(started.error().description(), "A width of " + std::to_string(c.width) +
                                                   " pixels leaves the bars of the " +
                                                   std::string(rawValue(c.pattern)) + " pattern zero pixels wide");
      EXPECT_FALSE(source.captureFrame().has_value());
    }
  }
}

TEST(TestSignalSource, ABufferThatCannotBeCreatedFailsTheStartAndKeepsTheOldState) {
  // No pixel format has this code, so the size is fine and the failure comes from creating the
  // buffer.
  TestSignalSource unknown(Pattern::ramp, 16, 16, 25, fourCC("abcd"));
  const auto started = unknown.start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().domain, "TestSignalSource");
  // The test asks only for a code other than zero; the format is identified by the text.
  EXPECT_NE(started.error().code, 0);
  EXPECT_EQ(started.error().description(), "Failed to create pixel buffer (format=abcd)");
  EXPECT_FALSE(unknown.isRunning());
  // A failed start leaves no partly filled ring behind.
  EXPECT_EQ(unknown.bufferCount(), 0u);
}

TEST(TestSignalSource, TimestampsComeFromTheFrameNumberWithoutAccumulating) {
  struct Case {
    double frameRate;
    std::uint64_t frame;
    std::int64_t value;
  };
  // Values are microseconds, cut off and not rounded: one frame at 30000/1001 lasts 33366.67 and
  // gives 33366. Frame 3 is exactly 100100, where adding up three cut durations would give 100098.
  // Rates below 1 and NaN count as 1 frame per second, so frame 2 at 0.5 lies at 2 seconds and not
  // at 4.
  const std::vector<Case> cases{
      {30000.0 / 1001.0, 0, 0},
      {30000.0 / 1001.0, 1, 33366},
      {30000.0 / 1001.0, 3, 100100},
      {25, 1, 40000},
      {0, 3, 3'000'000},
      {1, 3, 3'000'000},
      {0.5, 2, 2'000'000},
      {std::nan(""), 2, 2'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frameRate) + " frame " + std::to_string(c.frame));
    TestSignalSource source(Pattern::solidGray, 16, 16, c.frameRate, fourCC("420v"));
    ASSERT_TRUE(source.start().has_value());
    std::optional<core::CapturedVideoFrame> frame;
    // Frame numbers start at 0, so reaching frame n takes n + 1 captures; the last one is kept.
    for (std::uint64_t i = 0; i <= c.frame; ++i) frame = source.captureFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->frameNumber, c.frame);
    EXPECT_EQ(frame->timestamp.value, c.value);
    EXPECT_EQ(frame->timestamp.timescale, 1'000'000);
  }
}

TEST(TestSignalSource, HandsOutItsRingOfFourInTurnAndRestartsAtZero) {
  platform::ManualClocks clocks;
  TestSignalSource source(Pattern::ramp, 32, 18, 25, fourCC("420v"), clocks);
  // Installed before the first start so that its message is caught.
  const test_support::LogCapture log(platform::logger("qel.capture.test-signal"));
  EXPECT_FALSE(source.captureFrame().has_value());

  // Moves the clock off its initial value, so that the start time has to be read from it at the
  // start. The picture timestamps still begin at 0, because they follow the frame number.
  clocks.advance(std::chrono::seconds(5));
  ASSERT_TRUE(source.start().has_value());
  EXPECT_EQ(source.startTime(), clocks.monotonicNow());
  std::vector<std::shared_ptr<platform::PixelBuffer>> handedOut;
  // Six captures from four buffers go round once and reuse the first two. Holding on to the
  // earlier pictures does not stop their reuse, so a consumer that keeps one sees the same buffer
  // handed out again.
  for (int i = 0; i < 6; ++i) handedOut.push_back(source.captureFrame()->pixelBuffer);
  EXPECT_EQ(handedOut[4], handedOut[0]);
  EXPECT_EQ(handedOut[5], handedOut[1]);
  // A ring of two or three would bring the first buffer back within these captures.
  for (int i = 1; i < 4; ++i) EXPECT_NE(handedOut[static_cast<std::size_t>(i)], handedOut[0]);
  // The copies hold the same picture.
  for (int i = 1; i < 4; ++i) {
    const auto& copy = *handedOut[static_cast<std::size_t>(i)];
    for (std::size_t plane = 0; plane < 2; ++plane) {
      const auto a = handedOut[0]->planeBytes(plane);
      const auto b = copy.planeBytes(plane);
      // The comparison below uses one size for both buffers, so a difference has to end the test
      // first.
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size()), 0);
    }
  }

  source.stop();
  EXPECT_FALSE(source.captureFrame().has_value());
  // The count outlives the stop and leaves out the two captures that returned nothing; the buffers
  // are let go.
  EXPECT_EQ(source.frameCount(), 6u);
  EXPECT_EQ(source.bufferCount(), 0u);

  ASSERT_TRUE(source.start().has_value());
  const auto again = source.captureFrame();
  ASSERT_TRUE(again.has_value());
  // The next start resets the counter, and the timestamp with it.
  EXPECT_EQ(again->frameNumber, 0u);
  EXPECT_EQ(again->timestamp.value, 0);

  // A run logs its start and its first frame, so two runs make four lines and the later frames of
  // the first run add none.
  ASSERT_EQ(log.messages().size(), 4u);
  EXPECT_EQ(log.messages()[0], "Started: pattern=Ramp 32x18 @ 25.000fps fmt=420v ring=4");
  // The reference count after the prefix is left open.
  EXPECT_TRUE(log.messages()[1].starts_with("First frame produced: pts=0/1000000 bufRefcount~")) << log.messages()[1];
  EXPECT_EQ(log.messages()[2], log.messages()[0]);
  EXPECT_TRUE(log.messages()[3].starts_with("First frame produced: pts=0/1000000 bufRefcount~"));
}

TEST(TestSignalSource, ReportsItsSizeRateAndFormatAndNeverHDR) {
  TestSignalSource source(Pattern::bt2111Bars, 1280, 720, 50, fourCC("x420"));
  EXPECT_EQ(source.name(), "Test Signal");
  // Fields not set here keep their defaults, so the comparison also fails if the source reports
  // something more for this HDR pattern.
  core::VideoSourceInfo expected;
  expected.width = 1280;
  expected.height = 720;
  expected.frameRate = 50;
  expected.pixelFormat = fourCC("x420");
  EXPECT_EQ(source.sourceInfo(), expected);
}

TEST(TestSignalSource, TakesItsFormatFromTheEncoderConfiguration) {
  struct Case {
    core::BitDepth depth;
    core::ChromaSubsampling chroma;
    core::SignalRange range;
    platform::FourCharCode format;
  };
  using core::BitDepth;
  using core::ChromaSubsampling;
  using core::SignalRange;
  // Eight-bit codes end in v for video range or f for full range. Ten-bit codes start with x, and
  // an f after it marks full range: x422 against xf22.
  const std::vector<Case> cases{
      {BitDepth::bit8, ChromaSubsampling::yuv420, SignalRange::video, fourCC("420v")},
      {BitDepth::bit8, ChromaSubsampling::yuv420, SignalRange::full, fourCC("420f")},
      {BitDepth::bit8, ChromaSubsampling::yuv422, SignalRange::video, fourCC("422v")},
      {BitDepth::bit8, ChromaSubsampling::yuv444, SignalRange::full, fourCC("444f")},
      {BitDepth::bit10, ChromaSubsampling::yuv420, SignalRange::full, fourCC("xf20")},
      {BitDepth::bit10, ChromaSubsampling::yuv422, SignalRange::video, fourCC("x422")},
      {BitDepth::bit10, ChromaSubsampling::yuv422, SignalRange::full, fourCC("xf22")},
      {BitDepth::bit10, ChromaSubsampling::yuv444, SignalRange::video, fourCC("x444")},
  };
  for (const auto& c : cases) {
    core::VideoEncoderConfig config;
    config.bitDepth = c.depth;
    config.chromaSubsampling = c.chroma;
    config.signalRange = c.range;
    // The source is not started, so the format must already be settled by the constructor.
    const TestSignalSource source(Pattern::ramp, 64, 36, 25, config);
    // Compared as text so that a failure prints readable codes.
    EXPECT_EQ(platform::fourCCText(source.pixelFormat()), platform::fourCCText(c.format));
  }
}

TEST(TestSignalSource, SineToneInterleavesTheSameSampleOnEveryChannel) {
  const auto bytes = TestSignalSource::sineTone(5, 48000, 3, 1000, 0.25f);
  ASSERT_EQ(bytes.size(), 5u * 3u * sizeof(float));
  std::vector<float> samples(15);
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  for (int i = 0; i < 5; ++i) {
    // The sine is computed in double, narrowed to float and then scaled; exact equality depends on
    // that order. Frame 1 is 7.5 degrees into the wave, about 0.1305 * 0.25 = 0.0326.
    const float expected = static_cast<float>(std::sin(1000 * (2 * std::numbers::pi) / 48000 * i)) * 0.25f;
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_EQ(samples[static_cast<std::size_t>(3 * i + channel)], expected);
  }
  EXPECT_TRUE(TestSignalSource::sineTone(0, 48000, 2, 1000, 1).empty());
  // A negative frame count gives an empty result and must not turn into a huge unsigned size.
  EXPECT_TRUE(TestSignalSource::sineTone(-1, 48000, 2, 1000, 1).empty());
}

}  // namespace test_signal_test
}  // namespace qel::capture
