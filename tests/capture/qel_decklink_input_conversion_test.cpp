// The DeckLink input's RGB conversions on the simulated card: which path
// each format and colour space takes, what the converted frame keeps of the
// captured one, the machine without a GPU converter, the pool's size
// changes, the card API's converter, and the GL converter against the CPU
// one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "capture/decklink/cpu_converter_backend.hpp"
#include "capture/decklink/decklink_input_log.hpp"
#include "capture/decklink/gl_converter_backend.hpp"
#include "capture/decklink/qel_decklink_input_conversion.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/decklink/rec601_rgb_converter.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "support/gpu_test_context.hpp"
#include "support/log_capture.hpp"

namespace qel::capture {
namespace {

namespace dl = platform::decklink;
namespace p = platform;
using Bytes = std::vector<std::uint8_t>;

// Builds synthetic captured frames of known colours, runs them through the input's conversion to
// 4:4:4 Y'CbCr, and compares the resulting codes, tags and log lines with values from the colour
// formulas. A frame is packed in one of the card's formats, handed to the simulated card by the
// fixture, converted, and read back one pixel at a time. The fixture's conversion asks a callback
// for its converter and gets the CPU one, so it needs no GPU. Tests that need a null converter,
// the card API's converter or the GL one build their own conversion beside it. Two tests drive the
// BT.601 converter directly on pixel buffers.
struct Rgb {
  int r, g, b;
};

// A captured RGB frame of one colour in `format`, tagged with `colorspace`.
dl::SimulatedInputFrame rgbFrame(std::uint32_t format, std::int64_t colorspace, Rgb colour, int width = 320,
                                 int height = 180) {
  dl::SimulatedInputFrame frame;
  frame.width = width;
  frame.height = height;
  frame.pixelFormat = format;
  frame.rowBytes = dl::simulatedRowBytes(format, width);
  // The zero fill covers any padding after a row's last pixel, and leaves a format that the loops
  // below do not pack, such as 2vuy, as zeros throughout.
  frame.bytes.assign(static_cast<std::size_t>(frame.rowBytes * height), 0);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = frame.bytes.data() + static_cast<std::size_t>(frame.rowBytes) * y;
    for (int x = 0; x < width; ++x) {
      if (format == dl::kPixelFormat10BitRGB) {
        p::packR210({static_cast<std::uint16_t>(colour.r), static_cast<std::uint16_t>(colour.g),
                     static_cast<std::uint16_t>(colour.b)},
                    std::span<std::uint8_t, 4>(row + 4 * x, 4));
      } else if (format == dl::kPixelFormat8BitBGRA) {
        // The casts keep the low eight bits, so colours for the 8-bit formats must be given as 0
        // to 255, whereas 10-bit ones run to 1023 and 12-bit ones to 4095.
        row[4 * x] = std::uint8_t(colour.b), row[4 * x + 1] = std::uint8_t(colour.g);
        row[4 * x + 2] = std::uint8_t(colour.r), row[4 * x + 3] = 0xFF;
      } else if (format == dl::kPixelFormat8BitARGB) {
        row[4 * x] = 0xFF, row[4 * x + 1] = std::uint8_t(colour.r);
        row[4 * x + 2] = std::uint8_t(colour.g), row[4 * x + 3] = std::uint8_t(colour.b);
      }
    }
    // A 12-bit pixel takes four and a half bytes, so it has no whole-byte offset to index by x.
    // The row is packed as one running bit stream instead, restarted for each row.
    if (format == dl::kPixelFormat12BitRGB) {
      // 36 bits a pixel, R G B, most significant bit first.
      std::uint64_t bits = 0;
      int held = 0;
      std::size_t at = 0;
      for (int x = 0; x < width; ++x) {
        for (int sample : {colour.r, colour.g, colour.b}) {
          // Bits already written are never cleared: they move up and fall off the top of the
          // unsigned value, and the byte cast below discards what remains above the eight wanted.
          bits = (bits << 12) | static_cast<std::uint64_t>(sample);
          held += 12;
          while (held >= 8) {
            // For red {4095, 0, 0}, the first sample emits 0xFF and holds 4 bits, the second
            // brings that to 16 and emits 0xF0 and 0x00, and the third emits 0x00 and leaves 4
            // bits for the next pixel to complete.
            row[at++] = static_cast<std::uint8_t>(bits >> (held - 8));
            held -= 8;
          }
        }
      }
      // An odd width ends with four bits held, which go in the high half of a last byte. The
      // default 320 pixels make 11520 bits, exactly 1440 bytes, and leave nothing here.
      if (held > 0) row[at] = static_cast<std::uint8_t>(bits << (8 - held));
    }
  }
  frame.intItems = {{dl::item::kColorspace, colorspace}, {dl::item::kElectroOpticalTransferFunction, 0}};
  // Seven ticks of 1/25 second are 0.28 s, the 280'000'000 that the first test expects as the
  // timestamp.
  frame.streamTime = dl::SimulatedTime{7, 25};
  frame.timecodes = {{dl::kTimecodeRP188LTC, {"01:02:03:04", 0, false}}};
  return frame;
}

// The first pixel's Y', Cb, Cr codes of a bi-planar 4:4:4 buffer.
std::array<int, 3> firstPixel(const p::PixelBuffer& buffer) {
  // Ten-bit codes occupy two bytes each, so Cr starts two bytes after Cb. In the 8-bit layout the
  // two are neighbouring bytes.
  if (buffer.formatInfo().bitDepth == 10) {
    const std::uint8_t* chroma = buffer.row(1, 0).data();
    return {p::loadHigh10(buffer.row(0, 0).data()), p::loadHigh10(chroma), p::loadHigh10(chroma + 2)};
  }
  return {buffer.row(0, 0)[0], buffer.row(1, 0)[0], buffer.row(1, 0)[1]};
}

class QELDeckLinkInputConversionTest : public ::testing::Test {
 protected:
  // The log counters outlive a single test, so without this reset the expected "frame 1" and
  // "count=1" would depend on which tests ran before.
  void SetUp() override { resetDeckLinkInputLogCounts(); }

  // Takes the frame by value, so a test can pass the same one to two conversions and compare the
  // results.
  std::shared_ptr<QELVideoFrame> convert(QELDeckLinkInputConversion& conversion, dl::SimulatedInputFrame frame) {
    return conversion.convertRGBFrameToYUV444(card_.makeInputFrame(std::move(frame)));
  }

  dl::SimulatedDeckLink card_;
  std::unique_ptr<QELGpuConverter> cpu_ = QELGpuConverter::create(std::make_unique<CpuConverterBackend>(2));
  // The callback reads cpu_ whenever the conversion asks for a converter, so cpu_ is declared
  // first and destroyed after it. The null first argument means this conversion has no card API
  // converter.
  QELDeckLinkInputConversion conversion_{nullptr, [this] { return cpu_.get(); }};
  test_support::LogCapture log_{deckLinkInputLogger()};
};

TEST_F(QELDeckLinkInputConversionTest, TenBitRGBTaggedRec2020BecomesX444KeepingTheCapturedFrame) {
  // Video-range white has R, G and B equal, so any matrix gives Y' 940 and neutral chroma 512. The
  // codes therefore check the range, while the attachments and the log line show that BT.2020 was
  // chosen.
  const auto frame = convert(conversion_, rgbFrame(dl::kPixelFormat10BitRGB, dl::kColorspaceRec2020, {940, 940, 940}));
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->pixelBuffer());
  EXPECT_EQ(frame->pixelBuffer()->pixelFormat(), p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange);
  EXPECT_EQ(frame->rawPixelFormat(), dl::kPixelFormat10BitRGB);
  // The result owns newly converted pixels, so there is no captured frame behind it, yet the raw
  // format above still names what the card delivered.
  EXPECT_EQ(frame->getInternalFramePointer(), nullptr);
  EXPECT_EQ(frame->timecode(), "01:02:03:04");
  EXPECT_EQ(frame->timestamp(), p::MediaTime(280'000'000, QELVideoFrame::kTimeScale));
  EXPECT_EQ(frame->colorspace(), "Rec.2020");
  const auto& attachments = frame->pixelBuffer()->attachments();
  EXPECT_EQ(attachments.text(p::kCVImageBufferColorPrimariesKey), p::kCVImageBufferColorPrimaries_ITU_R_2020);
  EXPECT_EQ(attachments.text(p::kCVImageBufferYCbCrMatrixKey), p::kCVImageBufferYCbCrMatrix_ITU_R_2020);
  EXPECT_EQ(firstPixel(*frame->pixelBuffer()), (std::array{940, 512, 512}));
  EXPECT_EQ(log_.messages().back(), "[QELDeckLinkInput] RGB conversion: 10BitRGB -> YUV 4:4:4 (BT.2020), frame 1");
}

TEST_F(QELDeckLinkInputConversionTest, EachFormatAndColourSpaceTakesItsPath) {
  struct Case {
    const char* name;
    std::uint32_t format;
    std::int64_t colorspace;
    Rgb colour;
    p::FourCharCode output;    // 0: not converted
    std::array<int, 3> pixel;  // its first Y', Cb, Cr
    // An empty value means that the converted buffer must carry no matrix attachment, as for an
    // untagged frame.
    std::optional<std::string_view> matrix;
  };
  // For r210 red under BT.601, R is 1 and G and B are 0: Y' is 64 + 876 * 0.299 = 325.9, or 326;
  // Cb is 512 - 896 * 0.299 / 1.772 = 360.8, or 361; Cr is 512 + 448 = 960. The 8-bit rows use 16,
  // 219, 128 and 224 in the same way, so ARGB red has Y' 16 + 219 * 0.299 = 81.5, just under the
  // half, giving 81.
  const Case cases[] = {
      {"r210 Rec.601 through BT.601",
       dl::kPixelFormat10BitRGB,
       dl::kColorspaceRec601,
       {940, 64, 64},
       p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange,
       {326, 361, 960},
       p::kCVImageBufferYCbCrMatrix_ITU_R_601_4},
      {"r210 Rec.709 on the converter",
       dl::kPixelFormat10BitRGB,
       dl::kColorspaceRec709,
       {64, 64, 64},
       p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange,
       {64, 512, 512},
       p::kCVImageBufferYCbCrMatrix_ITU_R_709_2},
      {"R12B Rec.601 stays", dl::kPixelFormat12BitRGB, dl::kColorspaceRec601, {4095, 0, 0}, 0, {}, std::nullopt},
      {"R12B Rec.2020 from raw bytes",
       dl::kPixelFormat12BitRGB,
       dl::kColorspaceRec2020,
       {4095, 4095, 4095},
       p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange,
       {940, 512, 512},
       p::kCVImageBufferYCbCrMatrix_ITU_R_2020},
      {"ARGB Rec.601 through BT.601",
       dl::kPixelFormat8BitARGB,
       dl::kColorspaceRec601,
       {255, 0, 0},
       p::kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange,
       {81, 90, 240},
       p::kCVImageBufferYCbCrMatrix_ITU_R_601_4},
      {"BGRA Rec.601 through BT.601",
       dl::kPixelFormat8BitBGRA,
       dl::kColorspaceRec601,
       {0, 0, 255},
       p::kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange,
       {41, 240, 110},
       p::kCVImageBufferYCbCrMatrix_ITU_R_601_4},
      {"BGRA untagged on the converter",
       dl::kPixelFormat8BitBGRA,
       0,
       {255, 255, 255},
       p::kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange,
       {235, 128, 128},
       std::nullopt},
      {"2vuy is not RGB", dl::kPixelFormat8BitYUV, dl::kColorspaceRec709, {0, 0, 0}, 0, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One conversion serves all the cases, so the list also makes it switch between 10-bit and
    // 8-bit outputs from one frame to the next.
    const auto frame = convert(conversion_, rgbFrame(c.format, c.colorspace, c.colour));
    // A refused frame is a null result, so the loop must move on before the checks that
    // dereference it.
    if (c.output == 0) {
      EXPECT_FALSE(frame);
      continue;
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixelBuffer()->pixelFormat(), c.output);
    EXPECT_EQ(frame->rawPixelFormat(), c.format);
    EXPECT_EQ(firstPixel(*frame->pixelBuffer()), c.pixel);
    EXPECT_EQ(frame->pixelBuffer()->attachments().text(p::kCVImageBufferYCbCrMatrixKey), c.matrix);
  }
}

TEST_F(QELDeckLinkInputConversionTest, WithoutAGpuConverterOnlyRec601Converts) {
  // A callback that returns null stands for a machine where no converter could be made.
  QELDeckLinkInputConversion bare{nullptr, [] { return static_cast<QELGpuConverter*>(nullptr); }};
  EXPECT_FALSE(convert(bare, rgbFrame(dl::kPixelFormat10BitRGB, dl::kColorspaceRec709, {0, 0, 0})));
  EXPECT_FALSE(convert(bare, rgbFrame(dl::kPixelFormat8BitBGRA, dl::kColorspaceRec2020, {0, 0, 0})));
  // Rec.601 r210 does not depend on the missing converter, so this frame still succeeds after two
  // refusals on the same conversion.
  const auto rec601 = convert(bare, rgbFrame(dl::kPixelFormat10BitRGB, dl::kColorspaceRec601, {64, 64, 64}));
  ASSERT_TRUE(rec601);
  EXPECT_EQ(firstPixel(*rec601->pixelBuffer()), (std::array{64, 512, 512}));

  const auto explanations = std::ranges::count_if(log_.messages(), [](const std::string& line) {
    return line.starts_with("[QELDeckLinkInput] Metal GPU acceleration not available") ||
           line.starts_with("[QELDeckLinkInput] Falling back to SDK converter") ||
           line.starts_with("[QELDeckLinkInput] The RGB to YUV 4:4:4 compute shaders");
  });
  // Two frames were refused, but the matching lines total three. A full set of explanations for
  // each frame would make six.
  EXPECT_EQ(explanations, 3);
}

TEST_F(QELDeckLinkInputConversionTest, ASizeChangeReplacesThePool) {
  ASSERT_TRUE(convert(conversion_, rgbFrame(dl::kPixelFormat10BitRGB, dl::kColorspaceRec601, {0, 0, 0})));
  // The key holds the width, height and output format, so a change in any of them yields a
  // different key.
  EXPECT_EQ(conversion_.poolKey(), (QELDeckLinkInputConversion::PoolKey{320, 180, p::fourCC("x444")}));
  const auto smaller =
      convert(conversion_, rgbFrame(dl::kPixelFormat10BitRGB, dl::kColorspaceRec601, {0, 0, 0}, 160, 90));
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->pixelBuffer()->width(), 160);
  EXPECT_EQ(smaller->pixelBuffer()->height(), 90);
  EXPECT_EQ(conversion_.poolKey(), (QELDeckLinkInputConversion::PoolKey{160, 90, p::fourCC("x444")}));
  // Closing drops the pool, after which there is no key at all.
  conversion_.close();
  EXPECT_FALSE(conversion_.poolKey());
}

TEST_F(QELDeckLinkInputConversionTest, TheApiConverterWritesBGRARowsAtThePoolsStride) {
  QELDeckLinkInputConversion sdk{card_.CreateVideoConversionInstance(), [this] { return cpu_.get(); }};
  dl::SimulatedInputFrame uyvy;
  // The width is odd so that the packed row of 321 * 4 = 1284 bytes falls short of the pool's
  // stride, which the test needs to tell the two apart.
  uyvy.width = 321;  // rows of 1284 bytes; the pool's are longer
  uyvy.height = 4;
  uyvy.rowBytes = 642;
  uyvy.bytes.assign(642 * 4, 0x80);
  for (std::size_t y = 0; y < 4; ++y) {
    // In 2vuy the luma bytes sit at odd offsets, so this writes a ramp equal to x over neutral
    // chroma of 0x80. The cast wraps beyond 255, but the pixel checked is 200.
    for (std::size_t x = 0; x < 321; ++x) uyvy.bytes[642 * y + 2 * x + 1] = static_cast<std::uint8_t>(x);
  }
  const auto frame = sdk.convertFrameToTargetFormat(card_.makeInputFrame(uyvy));
  ASSERT_TRUE(frame);
  const auto& buffer = *frame->pixelBuffer();
  EXPECT_EQ(buffer.pixelFormat(), p::kCVPixelFormatType_32BGRA);
  // If the stride were 1284 as well, rows written without regard to it would still land correctly
  // and the checks below would prove nothing.
  EXPECT_GT(buffer.bytesPerRow(0), 1284u);
  EXPECT_EQ(frame->rawPixelFormat(), dl::kPixelFormat8BitYUV);
  // Row 0 starts at the same place whatever the stride. Row 3 would be displaced by three rows'
  // padding if the converter had written packed rows, so it is the one that shows the error.
  for (int y : {0, 3}) {
    const auto row = buffer.row(0, y);
    EXPECT_EQ(row[4 * 200], 200);
    EXPECT_EQ(row[4 * 320 + 3], 0xFF);
  }

  // A 'BGRA' frame is wrapped as it is.
  const auto bgra =
      sdk.convertFrameToTargetFormat(card_.makeInputFrame(rgbFrame(dl::kPixelFormat8BitBGRA, 0, {1, 2, 3})));
  ASSERT_TRUE(bgra);
  // Unlike a converted frame, a wrapped one still points to the captured frame.
  EXPECT_NE(bgra->getInternalFramePointer(), nullptr);

  // The converter failing, and no converter at all.
  card_.injectFailure("ConvertFrame", dl::kResultFail);
  EXPECT_FALSE(sdk.convertFrameToTargetFormat(card_.makeInputFrame(uyvy)));
  EXPECT_EQ(
      log_.messages().back(),
      "[QELDeckLinkInput] SDK format conversion failed: 0x80004005 (src: 0x32767579 -> dst: 0x42475241), count=1");
  QELDeckLinkInputConversion none{nullptr, [this] { return cpu_.get(); }};
  EXPECT_FALSE(none.convertFrameToTargetFormat(card_.makeInputFrame(uyvy)));
}

TEST(Rec601RgbConverterTest, RefusesOtherFormatsAndSizes) {
  // Each pairing below has a single mismatch: height 4 against 8, an 8-bit output for a 10-bit
  // source, and a source that is not RGB with an output of the right size.
  auto source = *p::PixelBuffer::create(p::kCVPixelFormatType_30RGB, 8, 8);
  auto wrongSize = *p::PixelBuffer::create(p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, 8, 4);
  auto wrongFormat = *p::PixelBuffer::create(p::kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange, 8, 8);
  auto yuv = *p::PixelBuffer::create(p::kCVPixelFormatType_422YpCbCr8, 8, 8);
  EXPECT_FALSE(Rec601RgbConverter::convert(*source, *wrongSize));
  EXPECT_FALSE(Rec601RgbConverter::convert(*source, *wrongFormat));
  EXPECT_FALSE(Rec601RgbConverter::convert(*yuv, *wrongFormat));
}

// Every code against floor(x + 0.5) of the exact BT.601 value (clamped),
// but for values closer to a half than the fixed point's error.
TEST(Rec601RgbConverterTest, MatchesTheRoundedBT601FormulaOnBothDepths) {
  constexpr double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
  // The fixed seed repeats the same pixels on every run, so a reported position can be reproduced.
  std::mt19937 random(3);
  for (const bool tenBit : {true, false}) {
    SCOPED_TRACE(tenBit ? "r210" : "BGRA");
    const auto format = tenBit ? p::kCVPixelFormatType_30RGB : p::kCVPixelFormatType_32BGRA;
    auto source = *p::PixelBuffer::create(format, 67, 31);
    auto output = *p::PixelBuffer::create(Rec601RgbConverter::outputFormatFor(format), 67, 31);
    std::vector<std::array<int, 3>> pixels;
    for (int y = 0; y < 31; ++y) {
      for (int x = 0; x < 67; ++x) {
        // Codes are drawn from the whole 10-bit scale, including those below 64 and above 940, so
        // that results outside the output's range also occur.
        const int top = tenBit ? 1024 : 256;
        const std::array<int, 3> rgb{int(random() % top), int(random() % top), int(random() % top)};
        // Pixels are stored in raster order, which is what lets y * 67 + x find them again below.
        pixels.push_back(rgb);
        std::uint8_t* at = source->row(0, y).data() + 4 * x;
        if (tenBit) {
          p::packR210({std::uint16_t(rgb[0]), std::uint16_t(rgb[1]), std::uint16_t(rgb[2])},
                      std::span<std::uint8_t, 4>(at, 4));
        } else {
          at[0] = std::uint8_t(rgb[2]), at[1] = std::uint8_t(rgb[1]), at[2] = std::uint8_t(rgb[0]), at[3] = 0xFF;
        }
      }
    }
    ASSERT_TRUE(Rec601RgbConverter::convert(*source, *output));
    // Ten-bit input is video range, 64 to 940, while BGRA is full range, 0 to 255. The scale of 4
    // turns the 8-bit constants 16, 219, 128 and 224 into 64, 876, 512 and 896.
    const double black = tenBit ? 64 : 0, range = tenBit ? 876 : 255, scale = tenBit ? 4 : 1;
    const int maximum = tenBit ? 1023 : 255;
    int checked = 0;
    for (int y = 0; y < 31; ++y) {
      for (int x = 0; x < 67; ++x) {
        const auto& rgb = pixels[static_cast<std::size_t>(y * 67 + x)];
        const double r = (rgb[0] - black) / range, g = (rgb[1] - black) / range, b = (rgb[2] - black) / range;
        const double luma = kr * r + kg * g + kb * b;
        const std::array<double, 3> exact{16 * scale + 219 * scale * luma,
                                          128 * scale + 224 * scale * (b - luma) / (2 * (1 - kb)),
                                          128 * scale + 224 * scale * (r - luma) / (2 * (1 - kr))};
        std::array<int, 3> got{};
        if (tenBit) {
          const std::uint8_t* chroma = output->row(1, y).data() + 4 * x;
          got = {p::loadHigh10(output->row(0, y).data() + 2 * x), p::loadHigh10(chroma), p::loadHigh10(chroma + 2)};
        } else {
          got = {output->row(0, y)[x], output->row(1, y)[2 * x], output->row(1, y)[2 * x + 1]};
        }
        for (std::size_t c = 0; c < 3; ++c) {
          const double fraction = exact[c] - std::floor(exact[c]);
          // Near a half, a tiny fixed-point error could round either way, so such a value has no
          // single right answer to assert.
          if (std::abs(fraction - 0.5) < 0.002) continue;
          // Clamping matters for extreme inputs: 10-bit (1023, 0, 0) gives a Cr of about 1035,
          // which must become 1023.
          const int want = std::clamp(static_cast<int>(std::floor(exact[c] + 0.5)), 0, maximum);
          ASSERT_EQ(got[c], want) << "pixel " << x << "," << y << " component " << c;
          ++checked;
        }
      }
    }
    // There are 67 * 31 * 3 = 6231 components, so this stops the skip above from hiding more than
    // 230 of them.
    EXPECT_GT(checked, 6000);
  }
}

// The GL converter, as the shared one is on a machine with a GPU, against
// the CPU one it must match.
TEST_F(QELDeckLinkInputConversionTest, TheGlConverterMatchesTheCpuOneWithinOneCode) {
  auto made = GlConverterBackend::create({});
  if (!made) {
    // The test is skipped only when the device is missing and no GPU is demanded. Any other
    // creation error fails, so a broken converter does not pass as an absent one.
    if (p::gpu::testing::isMissingDevice(made.error()) && !p::gpu::testing::gpuRequired()) {
      GTEST_SKIP() << "no EGL device for OpenGL: " << made.error().message();
    }
    FAIL() << "no GL converter: " << made.error().message();
  }
  auto gl = QELGpuConverter::create(std::move(*made));
  QELDeckLinkInputConversion onGl{nullptr, [&] { return gl.get(); }};

  // Rec.709 is chosen because Rec.601 r210 converts without asking for a converter, which would
  // leave the GL one unused.
  auto frame = rgbFrame(dl::kPixelFormat10BitRGB, dl::kColorspaceRec709, {0, 0, 0});
  std::mt19937 random(7);
  // Each four-byte group receives its own random colour, so neighbouring pixels differ and a
  // misplaced one would show up.
  for (std::size_t i = 0; i + 4 <= frame.bytes.size(); i += 4) {
    p::packR210({std::uint16_t(random() % 1024), std::uint16_t(random() % 1024), std::uint16_t(random() % 1024)},
                std::span<std::uint8_t, 4>(frame.bytes.data() + i, 4));
  }
  const auto expected = convert(conversion_, frame);
  const auto actual = convert(onGl, frame);
  ASSERT_TRUE(expected && actual);
  // Both planes have 180 rows because 4:4:4 keeps chroma at full height. The step of two bytes
  // visits one 10-bit code at a time, with Cb and Cr alternating in the second plane.
  for (std::size_t plane = 0; plane < 2; ++plane) {
    for (int y = 0; y < 180; ++y) {
      const auto want = expected->pixelBuffer()->row(plane, y), got = actual->pixelBuffer()->row(plane, y);
      for (std::size_t i = 0; i < want.size(); i += 2) {
        ASSERT_LE(std::abs(p::loadHigh10(&want[i]) - p::loadHigh10(&got[i])), 1) << "plane " << plane << " row " << y;
      }
    }
  }
}

}  // namespace
}  // namespace qel::capture
