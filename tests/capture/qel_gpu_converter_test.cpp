/*
 * Checks the converter that packs bi-planar Y'CbCr buffers into v210, 2vuy and r210 rows, turns
 * RGB into 4:4:4, and draws test patterns. Expected bytes come from libavcodec's encoders or from
 * plain per-pixel code here, so the packer's fast paths are not compared with themselves. Sources
 * are seeded random buffers, generated patterns, or empty buffers that a test fills. Most tests
 * share one converter, whose pools and pack counter persist from test to test, so a test that
 * reads the counter compares it with an earlier reading. Tests that need a fresh count or a
 * particular back end build their own.
 */
#include "capture/decklink/qel_gpu_converter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "capture/decklink/cpu_converter_backend.hpp"
#include "color/core_video_color_metadata.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "colour_transform_probe.hpp"
#include "support/decklink_rows.hpp"
#include "support/log_capture.hpp"

namespace qel::capture {
namespace {

namespace p = platform;
using Bytes = std::vector<std::uint8_t>;

// A four-character code from a text known only at run time.
p::FourCharCode code4(std::string_view text) {
  // The first character ends in the top byte, so "BGRA" becomes 0x42475241. A text under four
  // characters fills just the low bytes, and anything past the fourth is ignored.
  p::FourCharCode code = 0;
  for (char c : text.substr(0, 4)) code = (code << 8) | static_cast<std::uint8_t>(c);
  return code;
}

// One converter for the suite, on two threads so that bands really split.
QELGpuConverter& converter() {
  // A function-local static is built on first use and its initialisation is thread-safe. Its state
  // outlives each test, so no test may assume that it starts with fresh pools or a zero pack
  // sequence.
  static const std::unique_ptr<QELGpuConverter> instance =
      QELGpuConverter::create(std::make_unique<CpuConverterBackend>(2));
  return *instance;
}

// The first six are 8-bit and the last six 10-bit, and each half covers 4:2:0, 4:2:2 and 4:4:4 at
// both ranges. That reaches every combination of chroma divisors, depth and range that the sample
// helpers below branch on.
constexpr std::array kBiplanarFormats{"420v", "420f", "422v", "422f", "444v", "444f",
                                      "x420", "x422", "x444", "xf20", "xf22", "xf44"};

// A source of random samples, rows padded to 256 bytes. Samples stay in
// 4 ... 1019 (10-bit) or 1 ... 254 (8-bit): libavcodec's v210 encoder clips
// to that range, and the comparison is of packing, not of clipping.
std::shared_ptr<p::PixelBuffer> randomSource(p::FourCharCode format, int width, int height, std::uint32_t seed) {
  // The same seed gives the same picture, so a failing case can be repeated. The buffer carries no
  // colour attachments, and a test that needs a matrix or transfer sets it afterwards.
  auto created = p::PixelBuffer::create(format, width, height, 256);
  EXPECT_TRUE(created);
  std::shared_ptr<p::PixelBuffer> buffer = std::move(*created);
  std::mt19937 random(seed);
  const bool tenBit = buffer->formatInfo().bitDepth == 10;
  std::uniform_int_distribution<int> sample(tenBit ? 4 : 1, tenBit ? 1019 : 254);
  for (std::size_t plane = 0; plane < 2; ++plane) {
    // Plane 1 interleaves Cb and Cr, so each chroma position holds two samples. planeWidth counts
    // positions, not samples.
    const int samples = buffer->planeWidth(plane) * (plane == 0 ? 1 : 2);
    for (int y = 0; y < buffer->planeHeight(plane); ++y) {
      std::uint8_t* row = buffer->row(plane, y).data();
      for (int i = 0; i < samples; ++i) {
        if (tenBit) {
          // A 10-bit sample takes two bytes, hence the byte offset 2 * i, while 8-bit samples are
          // indexed directly.
          p::storeHigh10(row + 2 * i, static_cast<std::uint16_t>(sample(random)));
        } else {
          row[i] = static_cast<std::uint8_t>(sample(random));
        }
      }
    }
  }
  return buffer;
}

// The sample rules, written out plainly: 10-bit luma and 4:2:2 chroma of a
// source pixel.
std::uint16_t sample10(const p::PixelBuffer& source, std::size_t plane, int x, int y, int component) {
  // Here x and y count positions of the chosen plane, so for chroma the caller divides by the
  // subsampling first. The component is 0 for luma or Cb and 1 for Cr.
  const bool tenBit = source.formatInfo().bitDepth == 10;
  const int perPixel = plane == 0 ? 1 : 2;
  const std::uint8_t* row = source.row(plane, y).data();
  const int index = x * perPixel + component;
  // 8-bit samples are widened by two zero bits so that both depths share the 10-bit scale: 235
  // becomes 940, and 16 becomes 64.
  return tenBit ? p::loadHigh10(row + 2 * index) : static_cast<std::uint16_t>(row[index] << 2);
}

// Gives the Cb and Cr of one horizontal pixel pair. Rows are never blended: with 4:2:0, luma rows
// 0 and 1 both read chroma row 0. Sources with one chroma sample per pair pass it through, and
// 4:4:4 sources average the pair's two samples.
std::array<std::uint16_t, 2> chroma422(const p::PixelBuffer& source, int pair, int y) {
  const auto& chroma = source.formatInfo().planes[1];
  const int cy = y / chroma.heightDivisor;
  std::array<std::uint16_t, 2> out{};
  for (int c = 0; c < 2; ++c) {
    if (chroma.widthDivisor == 2) {
      out[c] = sample10(source, 1, pair, cy, c);
    } else {
      // An odd width leaves the last pair with one pixel, which is then averaged with itself. At
      // width 47, pair 23 would read column 47, and the minimum brings it back to 46.
      const int second = std::min(2 * pair + 1, source.width() - 1);
      // Adding 1 before the shift rounds halves up: 100 and 101 give 202 >> 1 = 101. The packer
      // must round the same way, because the results are compared byte for byte.
      out[c] = static_cast<std::uint16_t>(
          (sample10(source, 1, 2 * pair, cy, c) + sample10(source, 1, second, cy, c) + 1) >> 1);
    }
  }
  return out;
}

// Packed rows as the encoder laid them out. The tests take rowBytes from here as the stride to
// request, so the packer is held to the encoder's row padding too.
struct Encoded {
  Bytes bytes;
  std::size_t rowBytes = 0;
};

// libavcodec's encoder of `id` over a frame that `fill` writes.
template <class Fill>
Encoded encodeWithLibav(AVCodecID id, AVPixelFormat format, int width, int height, Fill fill) {
  // Runs one frame through the encoder and returns its packet. The frame's buffer must be
  // allocated before fill runs, because fill writes through the frame's data pointers.
  const AVCodec* codec = avcodec_find_encoder(id);
  EXPECT_NE(codec, nullptr);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = width;
  context->height = height;
  context->pix_fmt = format;
  context->time_base = {1, 25};
  EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->format = format;
  frame->width = width;
  frame->height = height;
  EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
  fill(*frame);
  AVPacket* packet = av_packet_alloc();
  EXPECT_EQ(avcodec_send_frame(context, frame), 0);
  // One sent frame is expected to yield its packet at once, with no flush, which suits encoders
  // that code each picture on its own.
  EXPECT_EQ(avcodec_receive_packet(context, packet), 0);
  // The bytes are copied out before the packet is freed. Dividing by the height gives the stride
  // including padding, which relies on all rows having equal length.
  Encoded encoded{Bytes(packet->data, packet->data + packet->size), static_cast<std::size_t>(packet->size / height)};
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return encoded;
}

void put16(AVFrame& frame, int plane, int x, int y, std::uint16_t value) {
  // linesize is in bytes and may exceed the visible row, so the row offset is added to the byte
  // pointer before the cast. After the cast, x counts 16-bit samples.
  reinterpret_cast<std::uint16_t*>(frame.data[plane] + static_cast<std::ptrdiff_t>(y) * frame.linesize[plane])[x] =
      value;
}

// The encoder takes even widths only: an odd width is encoded one wider,
// its last pixel repeated, as the packer completes the last pair.
Encoded libavV210(const p::PixelBuffer& source) {
  const int width = source.width(), height = source.height();
  // (width + 1) / 2 * 2 rounds up to even: 47 becomes 48, 1 becomes 2, and 48 stays. The luma loop
  // clamps x to width - 1, which repeats the last pixel in the added column.
  return encodeWithLibav(AV_CODEC_ID_V210, AV_PIX_FMT_YUV422P10, (width + 1) / 2 * 2, height, [&](AVFrame& frame) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < (width + 1) / 2 * 2; ++x)
        put16(frame, 0, x, y, sample10(source, 0, std::min(x, width - 1), y, 0));
      for (int k = 0; k < (width + 1) / 2; ++k) {
        const auto c = chroma422(source, k, y);
        put16(frame, 1, k, y, c[0]);
        put16(frame, 2, k, y, c[1]);
      }
    }
  });
}

// Builds 2vuy rows in the byte order Cb, Y0, Cr, Y1 for each pair. Bytes that no pair covers stay
// 0: the padding, and also an odd width's last pixel, since width / 2 drops the incomplete pair.
// At width 1 the whole row is therefore zero.
Bytes uyvyReference(const p::PixelBuffer& source, std::size_t rowBytes) {
  Bytes out(rowBytes * static_cast<std::size_t>(source.height()), 0);
  // Rounds 10 bits to 8. The minimum matters at the top, where 1023 gives 1025 >> 2 = 256 and
  // would wrap to 0. Samples that came from 8 bits return unchanged, as 940 gives 942 >> 2 = 235.
  auto eight = [](std::uint16_t v) { return static_cast<std::uint8_t>(std::min((v + 2) >> 2, 255)); };
  for (int y = 0; y < source.height(); ++y) {
    for (int k = 0; k < source.width() / 2; ++k) {
      const auto c = chroma422(source, k, y);
      std::uint8_t* at = out.data() + rowBytes * static_cast<std::size_t>(y) + 4 * static_cast<std::size_t>(k);
      at[0] = eight(c[0]);
      at[1] = eight(sample10(source, 0, 2 * k, y, 0));
      at[2] = eight(c[1]);
      at[3] = eight(sample10(source, 0, 2 * k + 1, y, 0));
    }
  }
  return out;
}

// Packs each format at many sizes and compares whole buffers, padding included, with the two
// references. The widths sit around the places where packing changes: a lone pixel, one pair,
// either side of a 48-pixel v210 block, and one past 1920.
TEST(QELGpuConverterPassThrough, PacksMatchLibavcodecAndThePlainReference) {
  struct Size {
    int width, height;
  };
  std::vector<Size> sizes{{1920, 1080}};
  for (int width : {1, 2, 47, 48, 1280, 1920, 1921, 3840}) {
    for (int height = 1; height <= 3; ++height) sizes.push_back({width, height});
  }
  // The seed advances with each case that runs, so no two cases share a random sequence. Adding or
  // reordering cases changes the pictures of those that follow.
  std::uint32_t seed = 1;
  for (const char* code : kBiplanarFormats) {
    for (const Size& size : sizes) {
      if (size.height == 1080 && std::string_view(code) != "x420") continue;  // one large case
      SCOPED_TRACE(testing::Message() << code << " " << size.width << "x" << size.height);
      const auto source = randomSource(code4(code), size.width, size.height, seed++);

      const Encoded v210 = libavV210(*source);
      // The destination starts as 0xEE, so a byte the packer fails to write, in the picture or in
      // the padding, shows up as a mismatch. The later buffers use the same filler.
      Bytes packed(v210.bytes.size(), 0xEE);
      ASSERT_TRUE(converter().packBiplanarToV210(*source, packed, v210.rowBytes));
      ASSERT_EQ(packed, v210.bytes);
      Bytes transformed(v210.bytes.size(), 0xEE);
      // Full-range sources are left out because the transform has to change their range, so their
      // rows would not equal the plain pack.
      if (!source->formatInfo().isFullRange) {
        // BT.709 video range in all three codes (here: none) is not converted.
        ASSERT_TRUE(converter().packBiplanarToV210(*source, transformed, v210.rowBytes, true));
        ASSERT_EQ(transformed, v210.bytes);
      }

      // The six extra bytes give each row padding that is not a multiple of 4 in total at odd
      // widths: width 47 gives a 100-byte row, width 48 gives 102. The packer must honour the
      // stride it is given and clear what lies past the last pair.
      const std::size_t uyvyRowBytes = 2 * static_cast<std::size_t>(size.width) + 6;
      Bytes uyvy(uyvyRowBytes * static_cast<std::size_t>(size.height), 0xEE);
      ASSERT_TRUE(converter().packBiplanarToUYVY(*source, uyvy, uyvyRowBytes));
      ASSERT_EQ(uyvy, uyvyReference(*source, uyvyRowBytes));
    }
  }
}

// R'G'B' of 10-bit-scaled Y'CbCr in double precision, for the 'r210' rows.
std::array<double, 3> referenceRGB(double y, double cb, double cr, bool fullRange, double kr, double kb) {
  // Video range puts luma on 64 to 940, a span of 876, and chroma on 896 codes about 512. Full
  // range divides by 1023. The results are not clamped, so random codes can give values below 0 or
  // above 1.
  const double yn = fullRange ? y / 1023.0 : (y - 64.0) / 876.0;
  const double cbn = (cb - 512.0) / (fullRange ? 1023.0 : 896.0), crn = (cr - 512.0) / (fullRange ? 1023.0 : 896.0);
  const double r = yn + 2 * (1 - kr) * crn, b = yn + 2 * (1 - kb) * cbn;
  // Green follows from solving Y' = kr R' + kg G' + kb B' for G', with kg = 1 - kr - kb.
  return {r, (yn - kr * r - kb * b) / (1 - kr - kb), b};
}

// Checks in two steps. The colour codes must lie within one of a double-precision result, then the
// codes actually found are packed again by libavcodec and must give identical bytes. A rounding
// difference in colour thus cannot hide or imitate a mistake in layout.
TEST(QELGpuConverterPassThrough, R210RowsMatchLibavcodecWithCodesFromTheSourceMatrix) {
  struct Case {
    const char* format;
    const char* matrix;  // attachment, or null
    double kr, kb;
  };
  const std::array cases{Case{"x444", nullptr, 0.2126, 0.0722},
                         Case{"xf44", p::kCVImageBufferYCbCrMatrix_ITU_R_2020.data(), 0.2627, 0.0593},
                         Case{"x444", p::kCVImageBufferYCbCrMatrix_ITU_R_601_4.data(), 0.299, 0.114}};
  for (const Case& c : cases) {
    for (int width : {1, 47, 64, 1921}) {
      SCOPED_TRACE(testing::Message() << c.format << " " << width << (c.matrix ? c.matrix : ""));
      const int height = 2;
      const auto source = randomSource(code4(c.format), width, height, static_cast<std::uint32_t>(width));
      if (c.matrix) source->attachments().set(p::kCVImageBufferYCbCrMatrixKey, std::string(c.matrix));
      // r210 rows are padded to a multiple of 256 bytes, or 64 pixels: width 64 takes 256, width 1
      // also 256, and width 1921 needs 7684 and takes 7936.
      const std::size_t rowBytes = (4 * static_cast<std::size_t>(width) + 255) / 256 * 256;
      Bytes packed(rowBytes * height, 0xEE);
      ASSERT_TRUE(converter().packBiplanarToR210(*source, packed, rowBytes, false));
      const auto planes = test_support::unpackR210Rows(packed, rowBytes, width, height);
      ASSERT_TRUE(planes);
      // The source's range selects the decoding alone. The expected r210 codes are at video range
      // even for the full-range "xf44" source.
      const bool full = source->formatInfo().isFullRange;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const auto rgb = referenceRGB(sample10(*source, 0, x, y, 0), sample10(*source, 1, x, y, 0),
                                        sample10(*source, 1, x, y, 1), full, c.kr, c.kb);
          const p::Rgb10 got = planes->at(x, y);
          const std::array<int, 3> codes{got.red, got.green, got.blue};
          for (int k = 0; k < 3; ++k) {
            // The clamp is to the 10-bit limits and not to 64 and 940, so excursions below black
            // and above white must survive the pack.
            const double expected = std::clamp(std::floor(64.0 + 876.0 * rgb[k] + 0.5), 0.0, 1023.0);
            ASSERT_NEAR(codes[k], expected, 1.0) << x << "," << y << " component " << k;
          }
        }
      }
      const Encoded reference = encodeWithLibav(AV_CODEC_ID_R210, AV_PIX_FMT_GBRP10, width, height, [&](AVFrame& f) {
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            const p::Rgb10 rgb = planes->at(x, y);
            // The GBR planar format keeps green in plane 0, blue in plane 1 and red in plane 2,
            // hence this order.
            put16(f, 0, x, y, rgb.green);
            put16(f, 1, x, y, rgb.blue);
            put16(f, 2, x, y, rgb.red);
          }
        }
      });
      ASSERT_EQ(reference.rowBytes, rowBytes);
      EXPECT_EQ(packed, reference.bytes);
    }
  }
}

// ---- The colour transform ---------------------------------------------------

std::uint16_t v210Luma(const Bytes& rows, std::size_t rowBytes, int x, int y) {
  // A v210 group holds six pixels in 16 bytes. For x = 71 this reads group 11, at byte 176 of the
  // row, and takes its luma sample 5.
  const auto group = p::unpackV210Group(std::span<const std::uint8_t, 16>(
      rows.data() + rowBytes * static_cast<std::size_t>(y) + 16 * static_cast<std::size_t>(x / 6), 16));
  return group.y[static_cast<std::size_t>(x % 6)];
}

// The output self-check's probe of the transform, every condition of it.
TEST(QELGpuConverterTransform, OutputSelfCheckProbeHolds) { test_support::expectColourTransformProbeHolds(converter()); }

Bytes masteringPayload(double peakNits) {
  // The peak is stored in units of 0.0001 cd/m², so 4000 becomes 40,000,000. The payload has the
  // byte form that the mastering attachment carries, ready to be set on a buffer.
  color::MasteringDisplayInfo info{color::DisplayPrimaries::rec2020, color::WhitePoint::d65,
                                   static_cast<std::uint32_t>(peakNits * 10000), 50};
  return info.encodedData();
}

// Draws a 96-pixel HDR ramp, packs it through the transform and returns the luma codes of its
// first row. The generated buffer names its own transfer in its attachments, which is how the
// packer learns it. Without a mastering peak the packer's default of 1000 applies.
std::vector<int> transformedRampLuma(std::int32_t hdrTransfer, std::optional<double> masteringPeak,
                                     std::vector<int>* chroma = nullptr) {
  const auto ramp = converter().generateTestPattern(2, 96, 2, true, false, hdrTransfer);
  EXPECT_TRUE(ramp);
  if (masteringPeak) {
    ramp->attachments().set(p::kCVImageBufferMasteringDisplayColorVolumeKey, masteringPayload(*masteringPeak));
  }
  // 96 pixels make 16 groups of 16 bytes, which is exactly 256, so these rows have no padding and
  // the chroma loop below can step through the groups directly.
  Bytes rows(256 * 2, 0);
  EXPECT_TRUE(converter().packBiplanarToV210(*ramp, rows, 256, true));
  std::vector<int> luma;
  for (int x = 0; x < 96; ++x) luma.push_back(v210Luma(rows, 256, x, 0));
  if (chroma) {
    for (int g = 0; g < 16; ++g) {
      const auto group = p::unpackV210Group(std::span<const std::uint8_t, 16>(rows.data() + 16 * g, 16));
      for (int k = 0; k < 3; ++k) {
        // Each group holds three Cb and Cr pairs, so the first row yields 96 chroma values, Cb and
        // Cr alternating. The caller needs just their distance from 512.
        chroma->push_back(group.cb[k]);
        chroma->push_back(group.cr[k]);
      }
    }
  }
  return luma;
}

// Tests the shape of the tone curve rather than exact codes: black at 64, near white at the end,
// never falling, and grey throughout. Requiring 40 distinct codes rejects a curve that is
// monotonic only because it is mostly flat.
TEST(QELGpuConverterTransform, HdrRampsRiseToWhiteWithNeutralGreys) {
  struct Case {
    const char* name;
    std::int32_t transfer;
    std::optional<double> peak;
  };
  for (const Case& c : {Case{"PQ 1000", 2, std::nullopt}, Case{"PQ 4000", 2, 4000.0}, Case{"HLG", 3, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    std::vector<int> chroma;
    const auto luma = transformedRampLuma(c.transfer, c.peak, &chroma);
    EXPECT_EQ(luma.front(), 64);
    EXPECT_GE(luma.back(), 938);
    for (std::size_t i = 1; i < luma.size(); ++i) ASSERT_GE(luma[i], luma[i - 1]) << i;
    EXPECT_GE(std::set<int>(luma.begin(), luma.end()).size(), 40u);
    for (int v : chroma) ASSERT_NEAR(v, 512, 2);
  }
  // A brighter master keeps more highlight detail below white: the same
  // code maps lower.
  const auto at1000 = transformedRampLuma(2, std::nullopt), at4000 = transformedRampLuma(2, 4000.0);
  const int pq1000 = 71, pq500 = 60;  // ramp pixels near 1000 and 500 cd/m²
  EXPECT_GE(at1000[pq1000], 938);
  // The margins of 8 and 30 codes demand a clear difference, so rounding alone cannot satisfy
  // these checks.
  EXPECT_LT(at4000[pq1000], at1000[pq1000] - 8);
  EXPECT_LT(at4000[pq500], at1000[pq500] - 30);
}

TEST(QELGpuConverterTransform, OutOfGamutColoursClipRatherThanWrap) {
  // Saturated BT.2020 primaries (SDR, video range) land outside BT.709: the
  // negative channels clip to black, the excess to white.
  struct Case {
    float r, g, b;
    std::array<int, 3> expected;  // r210 codes
  };
  const std::array cases{Case{0, 1, 0, {64, 940, 64}}, Case{1, 0, 0, {940, 64, 64}}, Case{0, 0, 1, {64, 64, 940}}};
  for (const Case& c : cases) {
    auto created = p::PixelBuffer::create(p::fourCC("x444"), 4, 1);
    ASSERT_TRUE(created);
    auto& buffer = **created;
    const double kr = 0.2627, kb = 0.0593;
    const double y = kr * c.r + (1 - kr - kb) * c.g + kb * c.b;
    // The colour is encoded by hand with the BT.2020 matrix. Pure green gives Y' = 0.678, hence
    // luma 64 + 593.9 = 658, Cb 189 and Cr 100.
    const auto code = [](double v) { return static_cast<std::uint16_t>(std::lround(v)); };
    for (int x = 0; x < 4; ++x) {
      p::storeHigh10(buffer.row(0, 0).data() + 2 * x, code(64 + 876 * y));
      // In 4:4:4 each pixel has its own Cb and Cr of two bytes each, so chroma advances four bytes
      // a pixel, with Cr two bytes after Cb.
      p::storeHigh10(buffer.row(1, 0).data() + 4 * x, code(512 + 896 * (c.b - y) / (2 * (1 - kb))));
      p::storeHigh10(buffer.row(1, 0).data() + 4 * x + 2, code(512 + 896 * (c.r - y) / (2 * (1 - kr))));
    }
    // Both attachments are needed: the matrix to recover R'G'B', and the primaries so that the
    // transform converts the gamut. No transfer is set, which selects the default code 0.
    buffer.attachments().set(p::kCVImageBufferColorPrimariesKey,
                             std::string(p::kCVImageBufferColorPrimaries_ITU_R_2020));
    buffer.attachments().set(p::kCVImageBufferYCbCrMatrixKey, std::string(p::kCVImageBufferYCbCrMatrix_ITU_R_2020));
    Bytes rows(256, 0);
    ASSERT_TRUE(converter().packBiplanarToR210(buffer, rows, 256, true));
    // The four pixels are identical, so reading the first is enough. The tolerance of 2 absorbs
    // the rounding of the source codes and of the output.
    const auto rgb = test_support::unpackR210Rows(rows, 256, 4, 1)->at(0, 0);
    EXPECT_NEAR(rgb.red, c.expected[0], 2);
    EXPECT_NEAR(rgb.green, c.expected[1], 2);
    EXPECT_NEAR(rgb.blue, c.expected[2], 2);
  }
}

// Sources of the transform: a matrix, transfer, primaries and peak each, at
// both ranges and depths.
struct TransformSource {
  const char* name;
  const char* format;
  std::int32_t matrix, transfer, primaries;
  float peak;
};
// The rows vary several settings at once instead of forming a full grid. Between them they cover
// 4:2:0, 4:2:2 and 4:4:4, both depths, both ranges, and two peaks for PQ.
const std::array kTransformSources{
    TransformSource{"PQ 1000", "x420", colour_code::kMatrixBT2020, colour_code::kTransferPQ,
                    colour_code::kPrimariesBT2020, 1000.0f},
    TransformSource{"PQ 4000", "422v", colour_code::kMatrixBT709, colour_code::kTransferPQ,
                    colour_code::kPrimariesP3D65, 4000.0f},
    TransformSource{"HLG", "x422", colour_code::kMatrixBT2020, colour_code::kTransferHLG, colour_code::kPrimariesBT2020,
                    1000.0f},
    TransformSource{"sRGB full", "420f", colour_code::kMatrixBT601, colour_code::kTransferSRGB,
                    colour_code::kPrimariesBT709, 1000.0f},
    TransformSource{"ST 428 full", "xf44", colour_code::kMatrixBT709, colour_code::kTransferST428,
                    colour_code::kPrimariesDCIP3, 1000.0f},
    TransformSource{"BT.709 SMPTE C", "x444", colour_code::kMatrixBT601, colour_code::kTransferBT709,
                    colour_code::kPrimariesSMPTEC, 1000.0f},
};

PackParams transformParams(const TransformSource& c, const p::PixelBuffer& source, std::size_t rowBytes) {
  // Fills the parameter block by hand for tests that call the transform or the back end directly.
  // From the source it takes only size, range and depth. The stride is expressed in 32-bit words,
  // so 128 bytes become 32.
  return PackParams{.width = static_cast<std::uint32_t>(source.width()),
                    .height = static_cast<std::uint32_t>(source.height()),
                    .wordsPerRow = static_cast<std::uint32_t>(rowBytes / 4),
                    .fullRange = source.formatInfo().isFullRange ? 1u : 0u,
                    .tenBit = source.formatInfo().bitDepth == 10 ? 1u : 0u,
                    .transformToRec709 = 1,
                    .matrix = c.matrix,
                    .transfer = c.transfer,
                    .primaries = c.primaries,
                    .peakLuminance = c.peak};
}

// Codes at the ends and edges of both ranges, beyond them, and between.
constexpr std::array<std::uint16_t, 12> kEdgeCodes{0, 1, 4, 63, 64, 65, 512, 939, 940, 1019, 1020, 1023};

// The row path must equal the one-pixel path exactly, because the plain v210 reference below is
// built from the one-pixel path and compared byte for byte.
TEST(QELGpuConverterTransform, RowsGiveEachPixelsValuesBitForBit) {
  // Every edge code against every other in all three places, then random
  // codes; lengths that leave a short tail after the eight-pixel blocks.
  std::vector<std::uint16_t> y, cb, cr;
  // Twelve codes in three places give 1728 triples, which include combinations that no real
  // picture holds, such as full chroma on black.
  for (std::uint16_t a : kEdgeCodes) {
    for (std::uint16_t b : kEdgeCodes) {
      for (std::uint16_t c : kEdgeCodes) {
        y.push_back(a);
        cb.push_back(b);
        cr.push_back(c);
      }
    }
  }
  std::mt19937 random(7);
  // Filling up to 5005 values leaves 5 after 625 blocks of eight, so the tail handling runs as
  // well as the block code.
  while (y.size() < 5000 + 5) {
    y.push_back(static_cast<std::uint16_t>(random() % 1024));
    cb.push_back(static_cast<std::uint16_t>(random() % 1024));
    cr.push_back(static_cast<std::uint16_t>(random() % 1024));
  }
  for (const TransformSource& c : kTransformSources) {
    SCOPED_TRACE(c.name);
    // This buffer serves only to supply the range and depth for the parameters. Its samples are
    // not used, and the codes above are fed to every source, including the 8-bit ones.
    const auto source = randomSource(code4(c.format), 8, 2, 1);
    const Rec709OutputTransform transform(transformParams(c, *source, 256));
    std::vector<float> r(y.size()), g(y.size()), b(y.size());
    transform.encodedRGBRow(y, cb, cr, r, g, b);
    for (std::size_t i = 0; i < y.size(); ++i) {
      const auto expected = transform.encodedRGB(y[i], cb[i], cr[i]);
      const std::array got{r[i], g[i], b[i]};
      for (std::size_t k = 0; k < 3; ++k) {
        // Comparing bit patterns is stricter than comparing floats: it tells -0.0 from 0.0, and it
        // accepts a NaN that matches where == would reject it.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(expected[k]))
            << "codes " << y[i] << " " << cb[i] << " " << cr[i] << " component " << k << ": " << got[k] << " against "
            << expected[k];
      }
    }
  }
}

// Transformed 'v210' rows written out plainly, pixel by pixel from the
// transform's one-pixel path: Y' of each pixel, Cb and Cr of each pair the
// mean of its pixels' codes, an odd width's last pixel paired with itself.
Bytes transformedV210Reference(const p::PixelBuffer& source, const Rec709OutputTransform& transform,
                               std::size_t rowBytes) {
  const int width = source.width();
  const auto& chroma = source.formatInfo().planes[1];
  Bytes out(rowBytes * static_cast<std::size_t>(source.height()), 0);
  // Rounds halves up and clamps to the 10-bit limits. The float arithmetic here is deliberate in
  // effect: expected rows are matched exactly, so changing to double could shift a code that lies
  // near a half.
  auto round = [](float v) { return static_cast<std::uint16_t>(std::clamp(std::floor(v + 0.5f), 0.0f, 1023.0f)); };
  for (int y = 0; y < source.height(); ++y) {
    std::vector<std::array<float, 3>> codes;
    for (int x = 0; x < width; ++x) {
      // Each pixel takes the chroma sample that covers it, with no interpolation. In 4:2:0, pixels
      // (0,0) to (1,1) share one sample, yet each is transformed with its own luma.
      const int cx = x / chroma.widthDivisor, cy = y / chroma.heightDivisor;
      const auto rgb = transform.encodedRGB(sample10(source, 0, x, y, 0), sample10(source, 1, cx, cy, 0),
                                            sample10(source, 1, cx, cy, 1));
      const float luma = 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2];
      // The divisors are 2 * (1 - 0.0722) = 1.8556 and 2 * (1 - 0.2126) = 1.5748. The codes stay
      // unrounded here, so that chroma is rounded once, after averaging.
      codes.push_back({64.0f + 876.0f * luma, 512.0f + 896.0f * (rgb[2] - luma) / 1.8556f,
                       512.0f + 896.0f * (rgb[0] - luma) / 1.5748f});
    }
    // Rounds up to whole groups: width 47 gives 52 / 6 = 8. Bytes past the last group keep the 0
    // of the buffer, so the packer has to clear its padding.
    for (int g = 0; g < (width + 5) / 6; ++g) {
      p::V210Group group;
      for (int i = 0; i < 6; ++i) {
        const int x = 6 * g + i;
        // At an odd width the slot just past the end repeats the last pixel, completing the pair:
        // with width 47, slot 47 takes pixel 46. Slots further on keep the defaults of V210Group.
        if (x < width || (x == width && width % 2 != 0)) group.y[i] = round(codes[std::min(x, width - 1)][0]);
      }
      for (int k = 0; k < 3; ++k) {
        // For width 1 both indices are 0, so the pixel is averaged with itself. For pairs wholly
        // outside the row the next line skips before either index is used.
        const int first = 2 * (3 * g + k), second = std::min(first + 1, width - 1);
        if (first >= width) continue;
        group.cb[k] = round((codes[first][1] + codes[second][1]) * 0.5f);
        group.cr[k] = round((codes[first][2] + codes[second][2]) * 0.5f);
      }
      p::packV210Group(group,
                       std::span<std::uint8_t, 16>(
                           out.data() + rowBytes * static_cast<std::size_t>(y) + 16 * static_cast<std::size_t>(g), 16));
    }
  }
  return out;
}

// Calls the back end directly, so the parameters are exactly those built here. The widths lie
// around multiples of eight, where block code hands over to tail code, and around the 48-pixel row
// unit.
TEST(QELGpuConverterTransform, V210RowsMatchThePlainPixelByPixelPacker) {
  CpuConverterBackend backend(2);
  std::uint32_t seed = 11;
  for (const TransformSource& c : kTransformSources) {
    for (int width : {1, 2, 5, 7, 8, 9, 15, 16, 17, 47, 49, 1921}) {
      SCOPED_TRACE(testing::Message() << c.name << " " << c.format << " " << width);
      const int height = 3;
      const auto source = randomSource(code4(c.format), width, height, seed++);
      // Edge codes in every other luma sample and in the first chroma row.
      const bool tenBit = source->formatInfo().bitDepth == 10;
      for (std::size_t plane = 0; plane < 2; ++plane) {
        const int samples = source->planeWidth(plane) * static_cast<int>(plane + 1);
        // The step is 2 for luma and 1 for chroma, so random luma remains between the edge codes.
        // With i / 2 as the index, luma samples 0, 2 and 4 take codes 0, 1 and 4, while Cb and Cr
        // of one position share a code. The list wraps after twelve entries.
        for (int i = 0; i < samples; i += static_cast<int>(2 - plane)) {
          const std::uint16_t code = kEdgeCodes[static_cast<std::size_t>(i / 2) % kEdgeCodes.size()];
          std::uint8_t* row = source->row(plane, 0).data();
          if (tenBit) {
            p::storeHigh10(row + 2 * i, code);
          } else {
            // Dropping two bits brings the code to 8-bit scale: 1023 becomes 255 and 940 becomes
            // 235. Neighbouring codes can merge, as 64 and 65 both become 16.
            row[i] = static_cast<std::uint8_t>(code >> 2);
          }
        }
      }
      // Each started block of 48 pixels takes 128 bytes, so width 47 gives 128 and width 49 gives
      // 256.
      const std::size_t rowBytes = static_cast<std::size_t>((width + 47) / 48) * 128;
      const PackParams params = transformParams(c, *source, rowBytes);
      Bytes packed(rowBytes * height, 0xEE);
      ASSERT_TRUE(backend.pack(PackFormat::v210, *source, params, packed, rowBytes));
      ASSERT_EQ(packed, transformedV210Reference(*source, Rec709OutputTransform(params), rowBytes));
    }
  }
}

// ---- Refusals and edge cases ------------------------------------------------

std::shared_ptr<p::PixelBuffer> flatSource(const char* format, int width, int height) {
  // Writes no samples and sets no attachments. A test whose result depends on either has to set
  // them itself.
  auto created = p::PixelBuffer::create(code4(format), width, height);
  EXPECT_TRUE(created);
  return std::move(*created);
}

// Each case breaks one condition and leaves the others satisfied, so a refusal can be traced to
// it. The whole destination is checked, which means validation must finish before the first byte
// is written.
TEST(QELGpuConverterEdges, RefusedPacksLeaveTheDestinationUntouched) {
  struct Case {
    const char* name;
    const char* format;
    PackFormat packFormat;
    int width;
    std::size_t rowBytes;
    std::size_t destinationBytes;
    std::string_view transfer;
    std::string_view matrix;
  };
  // The limits are missed by the least amount. 65 r210 pixels need 260 bytes, 49 v210 pixels need
  // more than 128, and 48 2vuy pixels need 96. The short destinations are one byte less than two
  // full rows. An empty transfer or matrix means that no attachment is set.
  const std::array cases{
      Case{"r210 row not a multiple of 256", "x444", PackFormat::r210, 64, 260, 4096, {}, {}},
      Case{"r210 row below the width", "x444", PackFormat::r210, 65, 256, 4096, {}, {}},
      Case{"r210 from 4:2:2", "x422", PackFormat::r210, 64, 256, 4096, {}, {}},
      Case{"r210 from 8 bits", "444v", PackFormat::r210, 64, 256, 4096, {}, {}},
      Case{"r210 from PQ",
           "x444",
           PackFormat::r210,
           64,
           256,
           4096,
           p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ,
           {}},
      Case{"r210 from HLG",
           "x444",
           PackFormat::r210,
           64,
           256,
           4096,
           p::kCVImageBufferTransferFunction_ITU_R_2100_HLG,
           {}},
      Case{"r210 from SMPTE 240M",
           "x444",
           PackFormat::r210,
           64,
           256,
           4096,
           {},
           p::kCVImageBufferYCbCrMatrix_SMPTE_240M_1995},
      Case{"v210 row below the width", "x420", PackFormat::v210, 49, 128, 4096, {}, {}},
      Case{"v210 destination short", "x420", PackFormat::v210, 48, 128, 128 * 2 - 1, {}, {}},
      Case{"2vuy row below the width", "420v", PackFormat::uyvy, 48, 95, 4096, {}, {}},
      Case{"2vuy destination short", "420v", PackFormat::uyvy, 48, 96, 96 * 2 - 1, {}, {}},
      Case{"r210 destination short", "x444", PackFormat::r210, 64, 256, 511, {}, {}},
      Case{"zero row bytes", "x420", PackFormat::v210, 48, 0, 4096, {}, {}},
      Case{"not bi-planar", "BGRA", PackFormat::v210, 48, 128, 4096, {}, {}},
      Case{"unknown row format", "x420", static_cast<PackFormat>(3), 48, 128, 4096, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = flatSource(c.format, c.width, 2);
    if (!c.transfer.empty()) source->attachments().set(p::kCVImageBufferTransferFunctionKey, std::string(c.transfer));
    if (!c.matrix.empty()) source->attachments().set(p::kCVImageBufferYCbCrMatrixKey, std::string(c.matrix));
    Bytes destination(c.destinationBytes, 0xAB);
    // The transform is off here, which matters for the PQ and HLG cases: they are refused as plain
    // r210 packs.
    EXPECT_FALSE(converter().packBiplanar(*source, destination, c.rowBytes, c.packFormat, false));
    EXPECT_TRUE(std::ranges::all_of(destination, [](std::uint8_t b) { return b == 0xAB; }));
  }
  EXPECT_TRUE(QELGpuConverter::isPackableR210Source(*flatSource("xf44", 4, 4)));
  EXPECT_FALSE(QELGpuConverter::isPackableBiplanarFormat(p::fourCC("v210")));
}

// Covers the values the packer derives before it runs: the parameter block, the sequence number
// and the mastering peak.
TEST(QELGpuConverterEdges, PackBlockCarriesRowWordsCodesPeakAndSequence) {
  const auto source = flatSource("x422", 1920, 2);
  const PackParams params = QELGpuConverter::packParams(*source, 5120, true);
  // 1920 pixels make 320 groups of 16 bytes, that is 5120 bytes or 1280 words of four bytes.
  EXPECT_EQ(params.wordsPerRow, 1280u);  // 320 groups of six pixels a row
  EXPECT_EQ(params.tenBit, 1u);
  EXPECT_EQ(params.fullRange, 0u);
  EXPECT_EQ(params.transformToRec709, 1u);

  // The shared converter has already packed for other tests, so only the difference is meaningful.
  // One successful pack must add exactly one.
  const std::uint32_t before = converter().packSequence();
  Bytes rows(5120 * 2);
  ASSERT_TRUE(converter().packBiplanarToV210(*source, rows, 5120));
  EXPECT_EQ(converter().packSequence(), before + 1);

  struct Peak {
    const char* name;
    std::optional<Bytes> payload;
    float expected;
  };
  Bytes shortPayload = masteringPayload(4000);
  shortPayload.pop_back();
  // A peak the converter does not accept is replaced by 1000, not clamped: 20000 gives 1000 rather
  // than 10000, and 50 gives 1000 too. A payload one byte short is treated like a missing one.
  const std::array peaks{Peak{"4000", masteringPayload(4000), 4000.0f}, Peak{"50", masteringPayload(50), 1000.0f},
                         Peak{"above 10000", masteringPayload(20000), 1000.0f}, Peak{"23 bytes", shortPayload, 1000.0f},
                         Peak{"none", std::nullopt, 1000.0f}};
  for (const Peak& peak : peaks) {
    SCOPED_TRACE(peak.name);
    const auto buffer = flatSource("x420", 2, 2);
    if (peak.payload) buffer->attachments().set(p::kCVImageBufferMasteringDisplayColorVolumeKey, *peak.payload);
    EXPECT_EQ(QELGpuConverter::peakLuminance(*buffer), peak.expected);
  }
}

TEST(QELGpuConverterEdges, ColourCodesFollowTheAttachmentOrder) {
  struct Case {
    std::string_view matrix, transfer, primaries;
    PackColourCodes expected;
  };
  const std::array cases{
      Case{{}, {}, {}, {0, 0, 0}},
      Case{"unknown", "unknown", "unknown", {0, 0, 0}},
      Case{p::kCVImageBufferYCbCrMatrix_ITU_R_2020, {}, {}, {1, 0, 1}},
      Case{{}, p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ, {}, {0, 2, 1}},
      Case{{}, p::kCVImageBufferTransferFunction_ITU_R_2100_HLG, p::kCVImageBufferColorPrimaries_P3_D65, {0, 3, 2}},
      Case{p::kCVImageBufferYCbCrMatrix_ITU_R_601_4,
           p::kCVImageBufferTransferFunction_sRGB,
           p::kCVImageBufferColorPrimaries_SMPTE_C,
           {2, 1, 4}},
      Case{{}, p::kCVImageBufferTransferFunction_SMPTE_ST_428_1, p::kCVImageBufferColorPrimaries_EBU_3213, {0, 4, 5}},
      Case{{}, p::kCVImageBufferTransferFunction_ITU_R_2020, p::kCVImageBufferColorPrimaries_DCI_P3, {0, 0, 3}},
  };
  for (const Case& c : cases) {
    const auto buffer = flatSource("x420", 2, 2);
    if (!c.matrix.empty()) buffer->attachments().set(p::kCVImageBufferYCbCrMatrixKey, std::string(c.matrix));
    if (!c.transfer.empty()) buffer->attachments().set(p::kCVImageBufferTransferFunctionKey, std::string(c.transfer));
    if (!c.primaries.empty()) buffer->attachments().set(p::kCVImageBufferColorPrimariesKey, std::string(c.primaries));
    EXPECT_EQ(QELGpuConverter::colourCodes(*buffer), c.expected) << c.matrix << " " << c.transfer << " " << c.primaries;
  }
}

// The pool for 8-bit output and the one for 10-bit output each report the size of the latest
// conversion at their depth.
TEST(QELGpuConverterEdges, PoolsFollowTheLastSize) {
  auto& conv = converter();
  auto bgra = [](int w, int h) { return flatSource("BGRA", w, h); };
  const auto hd = conv.convertRGB8ToYUV444(*bgra(1920, 1080), false, false);
  ASSERT_TRUE(hd);
  EXPECT_EQ(conv.poolSize(8), (QELGpuConverter::PoolSize{1920, 1080}));
  auto r210 = flatSource("r210", 3840, 2160);
  const auto uhd = conv.convertRGB10ToYUV444(*r210, true, false);
  ASSERT_TRUE(uhd);
  EXPECT_EQ(uhd->pixelFormat(), p::fourCC("x444"));
  EXPECT_EQ(conv.poolSize(10), (QELGpuConverter::PoolSize{3840, 2160}));
  const auto again = conv.convertRGB8ToYUV444(*bgra(1920, 1080), false, false);
  ASSERT_TRUE(again);
  // The buffers are examined after the later conversions, so resizing a pool must not disturb a
  // buffer that was already handed out.
  for (const auto& [buffer, w, h] : {std::tuple{hd, 1920, 1080}, {uhd, 3840, 2160}, {again, 1920, 1080}}) {
    EXPECT_EQ(buffer->width(), w);
    EXPECT_EQ(buffer->height(), h);
  }
  // Each conversion accepts its own RGB layout and returns null for another, here a bi-planar
  // buffer and then the wrong RGB depth.
  EXPECT_EQ(conv.convertRGB8ToYUV444(*flatSource("x420", 4, 4), false, false), nullptr);
  EXPECT_EQ(conv.convertRGB10ToYUV444(*bgra(4, 4), false, false), nullptr);
}

// ---- Patterns ---------------------------------------------------------------

struct Sample3 {
  int y, cb, cr;
  bool operator==(const Sample3&) const = default;
};

// Reads a pixel at the buffer's own depth, unlike sample10, which widens to 10 bits. Chroma is
// indexed by the luma position, so the buffer must be 4:4:4.
Sample3 at(const p::PixelBuffer& buffer, int x, int y) {
  const bool ten = buffer.formatInfo().bitDepth == 10;
  const std::uint8_t* luma = buffer.row(0, y).data();
  const std::uint8_t* chroma = buffer.row(1, y).data();
  if (ten) return {p::loadHigh10(luma + 2 * x), p::loadHigh10(chroma + 4 * x), p::loadHigh10(chroma + 4 * x + 2)};
  return {luma[x], chroma[2 * x], chroma[2 * x + 1]};
}

// Video-range codes of an R'G'B' colour by BT.709's luma coefficients.
Sample3 bt709Codes(double r, double g, double b, int bits) {
  // The 8-bit formula is scaled before rounding, not after, so 10-bit codes keep their extra
  // precision. White gives 235 or 940, and half grey at 10 bits gives (16 + 109.5) * 4 = 502.
  const double scale = bits == 10 ? 4.0 : 1.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {static_cast<int>(std::floor((16 + 219 * y) * scale + 0.5)),
          static_cast<int>(std::floor((128 + 224 * (b - y) / 1.8556) * scale + 0.5)),
          static_cast<int>(std::floor((128 + 224 * (r - y) / 1.5748) * scale + 0.5))};
}

TEST(QELGpuConverterPatterns, BarsAndFlatFieldsHaveTheirCodes) {
  const std::array<std::array<double, 3>, 8> bars{
      {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}}};
  for (int bits : {8, 10}) {
    SCOPED_TRACE(bits);
    const auto bars75 = converter().generateTestPattern(1, 64, 2, bits == 10, false, false);
    ASSERT_TRUE(bars75);
    EXPECT_EQ(bars75->pixelFormat(), code4(bits == 10 ? "x444" : "444v"));
    for (int bar = 0; bar < 8; ++bar) {
      const auto& c = bars[static_cast<std::size_t>(bar)];
      // The 64 pixels split into eight bars of eight. Offset 3 lies inside a bar, away from its
      // edges, and the second row shows that the bars continue downwards.
      EXPECT_EQ(at(*bars75, bar * 8 + 3, 1), bt709Codes(0.75 * c[0], 0.75 * c[1], 0.75 * c[2], bits)) << bar;
    }
    struct Flat {
      int pattern;
      std::array<double, 3> rgb;
    };
    // Pattern 0 is expected to give the same white as pattern 3. The odd 5 by 3 size is read at
    // its last row.
    for (const Flat& f : {Flat{3, {1, 1, 1}}, Flat{4, {0.5, 0.5, 0.5}}, Flat{5, {0, 0, 0}}, Flat{6, {1, 0, 0}},
                          Flat{7, {0, 1, 0}}, Flat{8, {0, 0, 1}}, Flat{0, {1, 1, 1}}}) {
      const auto flat = converter().generateTestPattern(f.pattern, 5, 3, bits == 10, false, false);
      ASSERT_TRUE(flat);
      EXPECT_EQ(at(*flat, 0, 2), bt709Codes(f.rgb[0], f.rgb[1], f.rgb[2], bits)) << f.pattern;
    }
    const auto ramp = converter().generateTestPattern(2, 33, 1, bits == 10, true, false);
    ASSERT_TRUE(ramp);
    EXPECT_EQ(ramp->pixelFormat(), code4(bits == 10 ? "xf44" : "444f"));
    const int white = bits == 10 ? 1023 : 255, centre = bits == 10 ? 512 : 128;
    // A 33-pixel ramp has its last pixel at index 32, and both ends must land exactly on black and
    // white. At full range those are 0 and 255 or 1023, with neutral chroma at 128 or 512.
    EXPECT_EQ(at(*ramp, 0, 0), (Sample3{0, centre, centre}));
    EXPECT_EQ(at(*ramp, 32, 0), (Sample3{white, centre, centre}));
  }
  EXPECT_EQ(converter().generateTestPattern(3, 0, 4, true, false, false), nullptr);
  EXPECT_EQ(converter().generateTestPattern(3, 4, 0, true, false, false), nullptr);
}

// An HDR transfer moves the primaries and matrix to BT.2020 as well, so that the three attachments
// agree with the samples. Pattern 9 ignores both the HDR transfer and the full-range request.
TEST(QELGpuConverterPatterns, AttachmentsFollowTheTransfer) {
  struct Case {
    int pattern;
    std::int32_t hdrTransfer;
    bool fullRange;
    const char* format;
    std::string_view primaries, matrix, transfer;
  };
  const std::array cases{
      Case{2, 0, false, "x444", p::kCVImageBufferColorPrimaries_ITU_R_709_2, p::kCVImageBufferYCbCrMatrix_ITU_R_709_2,
           p::kCVImageBufferTransferFunction_ITU_R_709_2},
      Case{2, 2, false, "x444", p::kCVImageBufferColorPrimaries_ITU_R_2020, p::kCVImageBufferYCbCrMatrix_ITU_R_2020,
           p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ},
      Case{2, 3, true, "xf44", p::kCVImageBufferColorPrimaries_ITU_R_2020, p::kCVImageBufferYCbCrMatrix_ITU_R_2020,
           p::kCVImageBufferTransferFunction_ITU_R_2100_HLG},
      Case{9, 2, true, "x444", p::kCVImageBufferColorPrimaries_ITU_R_709_2, p::kCVImageBufferYCbCrMatrix_ITU_R_709_2,
           p::kCVImageBufferTransferFunction_ITU_R_709_2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " " << c.hdrTransfer);
    const auto buffer = converter().generateTestPattern(c.pattern, 96, 24, true, c.fullRange, c.hdrTransfer);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->pixelFormat(), code4(c.format));
    const auto& a = buffer->attachments();
    EXPECT_TRUE(a.textEquals(p::kCVImageBufferColorPrimariesKey, c.primaries));
    EXPECT_TRUE(a.textEquals(p::kCVImageBufferYCbCrMatrixKey, c.matrix));
    EXPECT_TRUE(a.textEquals(p::kCVImageBufferTransferFunctionKey, c.transfer));
    // The transfer must be marked to propagate, so that it can follow the picture into buffers
    // derived from this one.
    EXPECT_EQ(a.get(p::kCVImageBufferTransferFunctionKey)->mode, p::AttachmentMode::shouldPropagate);
  }
  // RP 219 stays at video range: 40 % grey sides, 75 % white first bar.
  const auto rp219 = converter().generateTestPattern(9, 1920, 12, true, true, 0);
  ASSERT_TRUE(rp219);
  EXPECT_EQ(at(*rp219, 10, 0), bt709Codes(0.4, 0.4, 0.4, 10));
  EXPECT_EQ(at(*rp219, 300, 0), bt709Codes(0.75, 0.75, 0.75, 10));
  EXPECT_EQ(at(*rp219, 1900, 11), bt709Codes(0.15, 0.15, 0.15, 10));
}

// ---- RGB to 4:4:4 -----------------------------------------------------------

TEST(QELGpuConverterRGB, ConversionsAgreeWithADoubleReference) {
  constexpr int width = 37, height = 3;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> any(0, 4095);
  std::vector<std::array<int, 3>> rgb10(width * height), rgb8(width * height), rgb12(width * height);
  // The 10-bit values span 0 to 1023 and so include codes below 64 and above 940, which reach the
  // clamping of the output. The entries set by hand below make sure that black, white and a
  // saturated colour occur.
  for (auto& v : rgb10) v = {any(random) % 1024, any(random) % 1024, any(random) % 1024};
  for (auto& v : rgb8) v = {any(random) % 256, any(random) % 256, any(random) % 256};
  for (auto& v : rgb12) v = {any(random), any(random), any(random)};
  rgb10[0] = {64, 64, 64};
  rgb10[1] = {940, 940, 940};
  rgb8[0] = {255, 255, 255};
  rgb12[0] = {4095, 0, 4095};

  auto r210 = flatSource("r210", width, height);
  auto bgra = flatSource("BGRA", width, height);
  // A pixel takes 4.5 bytes, so 37 pixels need 166.5, rounded up to 167. Three bytes of padding
  // make the stride 170, which a reader that assumes tight rows would get wrong.
  const std::size_t r12bRowBytes = (9 * width + 1) / 2 + 3;
  Bytes r12b(r12bRowBytes * height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto& c10 = rgb10[static_cast<std::size_t>(y * width + x)];
      p::packR210(
          {static_cast<std::uint16_t>(c10[0]), static_cast<std::uint16_t>(c10[1]), static_cast<std::uint16_t>(c10[2])},
          std::span<std::uint8_t, 4>(r210->row(0, y).data() + 4 * x, 4));
      const auto& c8 = rgb8[static_cast<std::size_t>(y * width + x)];
      std::uint8_t* px = bgra->row(0, y).data() + 4 * x;
      // BGRA stores blue first, while the reference arrays are in R, G, B order, so the indices
      // run backwards.
      px[0] = static_cast<std::uint8_t>(c8[2]);
      px[1] = static_cast<std::uint8_t>(c8[1]);
      px[2] = static_cast<std::uint8_t>(c8[0]);
      px[3] = 255;
      // 36 bits a pixel, R G B, most significant bit first.
      const auto& c12 = rgb12[static_cast<std::size_t>(y * width + x)];
      for (int k = 0; k < 3; ++k) {
        for (int bit = 0; bit < 12; ++bit) {
          // The bit index counts from the start of the row. Red of pixel 1 begins at bit 36, which
          // is byte 4 with mask 0x80 >> 4 = 0x08, the lower half of the byte that ends pixel 0's
          // blue.
          const std::size_t at = 36 * static_cast<std::size_t>(x) + 12 * k + bit;
          if ((c12[k] >> (11 - bit)) & 1)
            r12b[r12bRowBytes * y + at / 8] |= static_cast<std::uint8_t>(0x80 >> (at % 8));
        }
      }
    }
  }

  for (bool hdr : {false, true}) {
    for (bool full : {false, true}) {
      SCOPED_TRACE(testing::Message() << (hdr ? "BT.2020" : "BT.709") << (full ? " full" : " video"));
      const double kr = hdr ? 0.2627 : 0.2126, kb = hdr ? 0.0593 : 0.0722;
      // The level function maps an input code to 0 ... 1, so one check serves all three inputs.
      // The number of bits is that of the output: 8 for the BGRA conversion and 10 for the other
      // two.
      auto check = [&](const p::PixelBuffer& out, const std::vector<std::array<int, 3>>& in, auto level, int bits) {
        const double max = bits == 10 ? 1023 : 255, scale = bits == 10 ? 4 : 1;
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            const auto& c = in[static_cast<std::size_t>(y * width + x)];
            const double r = level(c[0]), g = level(c[1]), b = level(c[2]);
            const double yy = kr * r + (1 - kr - kb) * g + kb * b;
            const double cb = (b - yy) / (2 * (1 - kb)), cr = (r - yy) / (2 * (1 - kr));
            const Sample3 got = at(out, x, y);
            // Full range scales by the largest code and centres chroma on (max + 1) / 2, that is
            // 512 or 128. Inputs outside 0 ... 1 give codes beyond the limits, so the expected
            // value is clamped before the comparison.
            const double ey = full ? max * yy : (16 + 219 * yy) * scale;
            const double ecb = full ? (max + 1) / 2 + max * cb : (128 + 224 * cb) * scale;
            const double ecr = full ? (max + 1) / 2 + max * cr : (128 + 224 * cr) * scale;
            ASSERT_NEAR(got.y, std::clamp(ey, 0.0, max), 1.0) << x << "," << y;
            ASSERT_NEAR(got.cb, std::clamp(ecb, 0.0, max), 1.0) << x << "," << y;
            ASSERT_NEAR(got.cr, std::clamp(ecr, 0.0, max), 1.0) << x << "," << y;
          }
        }
      };
      const auto from10 = converter().convertRGB10ToYUV444(*r210, hdr, full);
      ASSERT_TRUE(from10);
      // Ten-bit r210 input is read at video range, with 64 as 0 and 940 as 1, whatever range is
      // asked of the output. The 8-bit and 12-bit inputs below use their full span.
      check(
          *from10, rgb10, [](int v) { return (v - 64) / 876.0; }, 10);
      const auto from8 = converter().convertRGB8ToYUV444(*bgra, hdr, full);
      ASSERT_TRUE(from8);
      EXPECT_EQ(from8->pixelFormat(), p::fourCC("444v"));
      check(
          *from8, rgb8, [](int v) { return v / 255.0; }, 8);
      const auto from12 = converter().convertR12BToYUV444(r12b, r12bRowBytes, width, height, hdr, full);
      ASSERT_TRUE(from12);
      check(
          *from12, rgb12, [](int v) { return v / 4095.0; }, 10);
      EXPECT_TRUE(from12->attachments().textEquals(
          p::kCVImageBufferYCbCrMatrixKey,
          hdr ? p::kCVImageBufferYCbCrMatrix_ITU_R_2020 : p::kCVImageBufferYCbCrMatrix_ITU_R_709_2));
    }
  }
  // Rows shorter than the width needs, too few rows, no size: none.
  EXPECT_EQ(converter().convertR12BToYUV444(r12b, (9 * width + 1) / 2 - 1, width, height, false, false), nullptr);
  // 509 of the 510 bytes are given. The missing byte is padding of the last row, so the size check
  // counts whole rows.
  EXPECT_EQ(converter().convertR12BToYUV444(std::span(r12b).first(r12b.size() - 1), r12bRowBytes, width, height, false,
                                            false),
            nullptr);
  EXPECT_EQ(converter().convertR12BToYUV444(r12b, r12bRowBytes, 0, height, false, false), nullptr);
}

// ---- Threads ----------------------------------------------------------------

TEST(QELGpuConverterThreads, ConcurrentPacksAndConversionsGiveTheSingleThreadedResults) {
  auto& conv = converter();
  const auto hdr = conv.generateTestPattern(1, 256, 32, true, false, std::int32_t{2});
  const auto sdr = randomSource(p::fourCC("422v"), 250, 32, 99);
  ASSERT_TRUE(hdr && sdr);
  // 256 pixels fill 43 groups, which rounds up to six blocks of 128 bytes. The 2vuy rows need 500
  // bytes and leave the rest as padding.
  const std::size_t rowBytes = 768;
  Bytes expectHdr(rowBytes * 32), expectSdr(rowBytes * 32);
  ASSERT_TRUE(conv.packBiplanarToV210(*hdr, expectHdr, rowBytes, true));
  ASSERT_TRUE(conv.packBiplanarToUYVY(*sdr, expectSdr, rowBytes, false));
  const auto bgra = flatSource("BGRA", 64, 16);
  const auto r210 = flatSource("r210", 96, 16);
  const auto expect8 = conv.convertRGB8ToYUV444(*bgra, false, true);
  const auto expect10 = conv.convertRGB10ToYUV444(*r210, true, false);
  ASSERT_TRUE(expect8 && expect10);

  // Joins the rows of both planes into one vector, so two buffers compare by content and not by
  // address.
  auto planes = [](const p::PixelBuffer& b) {
    Bytes all;
    for (std::size_t plane = 0; plane < 2; ++plane) {
      for (int y = 0; y < b.planeHeight(plane); ++y) {
        const auto row = b.row(plane, y);
        all.insert(all.end(), row.begin(), row.end());
      }
    }
    return all;
  };
  // The workers count mismatches in an atomic and the test judges the total after joining, which
  // keeps the assertions on the main thread.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      // A new zeroed buffer for each round keeps a correct result from an earlier round from
      // masking a failed one.
      Bytes out(rowBytes * 32);
      if (!conv.packBiplanarToV210(*hdr, out, rowBytes, true) || out != expectHdr) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      Bytes out(rowBytes * 32);
      if (!conv.packBiplanarToUYVY(*sdr, out, rowBytes) || out != expectSdr) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      const auto out = conv.convertRGB8ToYUV444(*bgra, false, true);
      if (!out || planes(*out) != planes(*expect8)) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      const auto out = conv.convertRGB10ToYUV444(*r210, true, false);
      if (!out || planes(*out) != planes(*expect10)) ++failures;
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(QELGpuConverterShared, CreationAndConversionsLogTheirLines) {
  // The capture must exist before the converter is made, or the creation lines would be missed.
  const test_support::LogCapture capture(gpuConverterLogger());
  // A converter of its own is needed because the message numbers its conversions, and #1 would not
  // hold for the shared one. The thread count of 3 reappears in the log text.
  const auto conv = QELGpuConverter::create(std::make_unique<CpuConverterBackend>(3));
  ASSERT_TRUE(conv->convertRGB8ToYUV444(*flatSource("BGRA", 2, 2), true, true));
  EXPECT_EQ(conv->convertRGB10ToYUV444(*flatSource("BGRA", 2, 2), false, false), nullptr);
  // The whole list is compared, so an extra line, a lost one or a changed order fails as well as a
  // changed wording.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "[QELMetalConverter] Compute pipelines created successfully (r12b=yes, v210=yes, uyvy=yes, gen=yes, "
                "rp219=yes)",
                "[QELMetalConverter] Initialized successfully on CPU (3 threads)",
                "[QELMetalConverter] RGB8→YUV444 conversion #1: BT.2020, Full range",
                "[QELMetalConverter] Source buffer format: 0x42475241 ('BGRA'), size: 2x2",
                "[QELMetalConverter] ERROR: Failed to create Metal textures",
            }));
}

// On the back end QEL_OUTPUT_PACKER and the renderer choose (the CPU on a
// software renderer unless told "gpu").
TEST(QELGpuConverterShared, IsMadeOnce) {
  ASSERT_NE(QELGpuConverter::sharedConverter(), nullptr);
  EXPECT_EQ(QELGpuConverter::isGpuAvailable(), QELGpuConverter::sharedConverter()->isOnGpu());
  // Compares the pointers of two calls, so the accessor must return the same object and not an
  // equal one.
  EXPECT_EQ(QELGpuConverter::sharedConverter(), QELGpuConverter::sharedConverter());
}

}  // namespace
}  // namespace qel::capture
