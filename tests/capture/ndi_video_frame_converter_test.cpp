// Converting received NDI frames: every accepted FourCC into its picture
// format with its samples checked against the source, the layout checks
// that keep reads inside the sender's rows, the colour attachments and
// their defaults by picture size, the metadata reader and the timecode.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/ndi/qel_ndi_video_frame_converter.hpp"
#include "capture/ndi_log.hpp"
#include "capture/qel_ndi_color_info_xml.hpp"
#include "log_capture.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/runtime/manual_clocks.hpp"

namespace qel::capture {
namespace ndi_conversion_test {

namespace pf = qel::platform;

// A received frame over a buffer of exactly the bytes its layout says the
// converter may read (alpha planes left out), so that any read past them
// is caught by the address sanitizer.
struct SourceFrame {
  // record.data points into this vector, so a copy of the frame would still read the original's
  // bytes.
  std::vector<std::uint8_t> bytes;
  // Owns the text that record.metadata points to, so the frame must live until the conversion is
  // over.
  std::string metadataText;
  pf::NDIVideoFrameV2 record;
  std::size_t stride = 0;  // the stride the rows really have

  const std::uint8_t* at(std::size_t offset) const { return record.data + offset; }
  // Reads a sample in host byte order through memcpy, so the offset need not be aligned.
  std::uint16_t sample16(std::size_t offset) const {
    std::uint16_t v;
    std::memcpy(&v, at(offset), 2);
    return v;
  }
};

// Bytes in one unpadded row of the first plane. At 320 pixels that is 640 for UYVY and P216, 320
// for the 4:2:0 formats and 1280 for the rest, which includes unknown codes.
std::size_t packedRowBytes(std::uint32_t fourCC, std::size_t width) {
  switch (fourCC) {
    case pf::kNDIFourCCUYVY:
    case pf::kNDIFourCCUYVA:
    case pf::kNDIFourCCP216:
    case pf::kNDIFourCCPA16: return 2 * width;
    case pf::kNDIFourCCNV12:
    case pf::kNDIFourCCI420:
    case pf::kNDIFourCCYV12: return width;
    default: return 4 * width;
  }
}

// All the bytes a conversion may touch, padding included. The two chroma planes of I420 and YV12
// have half the stride each, so together they take as much as the one of NV12: 320x180 needs 57600
// + 28800 bytes. P216 has two planes of full height.
std::size_t readableBytes(std::uint32_t fourCC, std::size_t stride, std::size_t height) {
  switch (fourCC) {
    case pf::kNDIFourCCNV12:
    case pf::kNDIFourCCI420:
    case pf::kNDIFourCCYV12: return stride * height + stride * (height / 2);
    case pf::kNDIFourCCP216:
    case pf::kNDIFourCCPA16: return 2 * stride * height;
    default: return stride * height;
  }
}

// `extraStride`: bytes of padding per row (the record then states its
// stride), or none for a tightly packed frame declared with stride 0.
SourceFrame makeFrame(std::uint32_t fourCC, int width, int height, std::optional<int> extraStride = std::nullopt,
                      std::optional<std::string> metadata = std::nullopt) {
  SourceFrame frame;
  frame.stride = packedRowBytes(fourCC, width) + static_cast<std::size_t>(extraStride.value_or(0));
  frame.bytes.resize(readableBytes(fourCC, frame.stride, height));
  // 131 is odd, so the low byte runs through all 256 values before it repeats. The second term
  // shifts the pattern along the buffer; without it rows 1280 bytes apart would be identical and a
  // wrong row would go unnoticed.
  for (std::size_t i = 0; i < frame.bytes.size(); ++i) frame.bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 977);
  frame.record.width = width;
  frame.record.height = height;
  frame.record.fourCC = fourCC;
  frame.record.frameRateNumerator = 25;
  frame.record.frameRateDenominator = 1;
  // Stride 0 is stated only when no padding was asked for, while frame.stride keeps the real value
  // for the checks.
  frame.record.lineStrideInBytes = extraStride ? static_cast<std::int32_t>(frame.stride) : 0;
  // Taken after the resize, which may have moved the storage.
  frame.record.data = frame.bytes.data();
  // Neither 0 nor the largest value, both of which would make the converter use its clock instead.
  frame.record.timestamp = 123'456'789;
  if (metadata) {
    // The text is stored before its address is taken, so the pointer refers to the frame's copy
    // and not to the argument.
    frame.metadataText = *metadata;
    frame.record.metadata = frame.metadataText.c_str();
  }
  return frame;
}

// The picture's samples against the source, by the rules of each family.
void expectSamples(const SourceFrame& source, const pf::PixelBuffer& picture) {
  const auto width = static_cast<std::size_t>(source.record.width);
  const auto height = static_cast<std::size_t>(source.record.height);
  const std::size_t s = source.stride;
  const std::uint32_t fourCC = source.record.fourCC;
  const auto out = [&](std::size_t plane, std::size_t y, std::size_t x) { return picture.row(plane, int(y))[x]; };
  // Mismatches are counted and reported once, so a wrong conversion does not print a failure for
  // each of the thousands of samples.
  std::size_t mismatches = 0;
  const auto check = [&](bool equal) { mismatches += equal ? 0 : 1; };
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      switch (fourCC) {
        case pf::kNDIFourCCUYVY:
        case pf::kNDIFourCCUYVA: {
          // The full-range picture format stores luma before chroma, so the two bytes of each
          // pixel change places: U Y V Y becomes Y U Y V. The video-range format keeps the order.
          const bool full = picture.pixelFormat() == pf::kCVPixelFormatType_422YpCbCr8FullRange;
          // Per pixel pair, byte k of the picture comes from byte k of the
          // source, or its neighbour in the pair of bytes when full range.
          for (std::size_t k = 2 * x; k < 2 * x + 2; ++k) check(out(0, y, k) == *source.at(y * s + (full ? k ^ 1 : k)));
          break;
        }
        case pf::kNDIFourCCNV12:
        case pf::kNDIFourCCI420:
        case pf::kNDIFourCCYV12: {
          // Luma rows are found by the source stride, so padding copied into the picture would
          // show up from the second row on.
          check(out(0, y, x) == *source.at(y * s + x));
          // Chroma has half as many rows, so the lower half of y has only luma to check.
          if (y >= height / 2) break;
          // The luma plane includes its padding, so chroma starts after height whole strides.
          const std::size_t chroma = s * height;
          if (fourCC == pf::kNDIFourCCNV12) {
            // NV12 chroma is already interleaved, so its bytes are compared in place like luma.
            check(out(1, y, x) == *source.at(chroma + y * s + x));
          } else if (x % 2 == 0) {
            // Start of the second chroma plane. With a stride of 328 and 180 rows the first starts
            // at 59040 and the second 164 * 90 bytes later, at 73800.
            const std::size_t second = chroma + (s / 2) * (height / 2);
            // I420 stores Cb first and YV12 stores Cr first. The picture has Cb before Cr in both
            // cases.
            const std::size_t cb = fourCC == pf::kNDIFourCCI420 ? chroma : second;
            const std::size_t cr = fourCC == pf::kNDIFourCCI420 ? second : chroma;
            check(out(1, y, x) == *source.at(cb + y * (s / 2) + x / 2));
            check(out(1, y, x + 1) == *source.at(cr + y * (s / 2) + x / 2));
          }
          break;
        }
        case pf::kNDIFourCCP216:
        case pf::kNDIFourCCPA16:
          for (std::size_t plane = 0; plane < 2; ++plane) {
            // Both planes have the same stride and full height, so the plane number alone selects
            // the half of the buffer.
            const std::uint16_t v = source.sample16(plane * s * height + y * s + 2 * x);
            // Rounds to the nearest multiple of 64, leaving ten significant bits at the top. From
            // 65440 up the result would be 65536, which does not fit, so it stays at 1023 * 64 =
            // 65472.
            const std::uint16_t expected = v >= 65440 ? 65472 : static_cast<std::uint16_t>((v + 32) / 64 * 64);
            std::uint16_t written;
            std::memcpy(&written, picture.row(plane, int(y)).data() + 2 * x, 2);
            check(written == expected);
          }
          break;
        default: {
          // The picture is BGRA, so sources that begin with red have their first and third bytes
          // exchanged.
          const bool redFirst = fourCC == pf::kNDIFourCCRGBA || fourCC == pf::kNDIFourCCRGBX;
          const std::uint8_t* in = source.at(y * s + 4 * x);
          check(out(0, y, 4 * x) == in[redFirst ? 2 : 0]);
          check(out(0, y, 4 * x + 1) == in[1]);
          check(out(0, y, 4 * x + 2) == in[redFirst ? 0 : 2]);
          // Alpha must be opaque whatever the source's fourth byte holds.
          check(out(0, y, 4 * x + 3) == 255);
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// One source layout with the picture format and the frame properties it must lead to.
struct FormatCase {
  std::uint32_t fourCC;
  std::optional<std::string> metadata;
  // Padding bytes per row. Without a value the frame is packed and states stride 0, so both ways
  // of giving a stride are covered.
  std::optional<int> extraStride;
  pf::FourCharCode pixelFormat;
  std::int32_t ndiPixelFormat;
  // The meaningful bits of a sample. storageBitDepth is the space it takes, so the two differ for
  // P216 and PA16.
  std::int32_t bitDepth;
  std::int32_t storageBitDepth;
  // Expected for the formats with a real alpha channel, and not for BGRX and RGBX, whose fourth
  // byte carries nothing to lose.
  bool alphaDiscarded;
};

// Moves a YCbCr source to the full-range variant of its picture format. BGRA output has the same
// format in either range.
const std::string kFull = R"(<ndi_color_info range="full"/>)";
const std::string kLimited = R"(<ndi_color_info range="limited"/>)";

TEST(NdiVideoFrameConverter, ConvertsEveryFormatFamilyInEitherRange) {
  const std::vector<FormatCase> cases = {
      {pf::kNDIFourCCUYVY, std::nullopt, std::nullopt, pf::kCVPixelFormatType_422YpCbCr8, 1, 8, 8, false},
      {pf::kNDIFourCCUYVY, kFull, 12, pf::kCVPixelFormatType_422YpCbCr8FullRange, 1, 8, 8, false},
      {pf::kNDIFourCCUYVA, std::nullopt, 4, pf::kCVPixelFormatType_422YpCbCr8, 1, 8, 8, true},
      {pf::kNDIFourCCNV12, std::nullopt, std::nullopt, pf::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 4, 8, 8,
       false},
      {pf::kNDIFourCCNV12, kFull, 64, pf::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 4, 8, 8, false},
      {pf::kNDIFourCCI420, std::nullopt, 8, pf::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 5, 8, 8, false},
      {pf::kNDIFourCCYV12, kFull, std::nullopt, pf::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 6, 8, 8, false},
      {pf::kNDIFourCCP216, std::nullopt, std::nullopt, pf::kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange, 2, 10, 16,
       false},
      {pf::kNDIFourCCPA16, kFull, 6, pf::kCVPixelFormatType_422YpCbCr10BiPlanarFullRange, 2, 10, 16, true},
      {pf::kNDIFourCCBGRA, std::nullopt, std::nullopt, pf::kCVPixelFormatType_32BGRA, 0, 8, 8, true},
      {pf::kNDIFourCCBGRX, kLimited, 3, pf::kCVPixelFormatType_32BGRA, 0, 8, 8, false},
      {pf::kNDIFourCCRGBA, std::nullopt, 1, pf::kCVPixelFormatType_32BGRA, 0, 8, 8, true},
      {pf::kNDIFourCCRGBX, std::nullopt, std::nullopt, pf::kCVPixelFormatType_32BGRA, 0, 8, 8, false},
  };
  // One converter for every row: each change of format re-makes its pool.
  QELNDIVideoFrameConverter converter;
  for (const auto& c : cases) {
    // Held for the whole round, because the record points into it and the sample check reads it
    // again after the conversion.
    const auto source = makeFrame(c.fourCC, 320, 180, c.extraStride, c.metadata);
    SCOPED_TRACE(pf::fourCCText(c.pixelFormat) + " from FourCC " + std::to_string(c.fourCC));
    const auto frame = converter.convertVideoFrame(source.record);
    ASSERT_TRUE(frame.has_value());
    ASSERT_NE(frame->pixelBuffer, nullptr);
    EXPECT_EQ(frame->pixelBuffer->pixelFormat(), c.pixelFormat);
    EXPECT_EQ(frame->pixelBuffer->width(), 320);
    EXPECT_EQ(frame->pixelBuffer->height(), 180);
    EXPECT_EQ(frame->ndiPixelFormat, c.ndiPixelFormat);
    EXPECT_EQ(frame->bitDepth, c.bitDepth);
    EXPECT_EQ(frame->storageBitDepth, c.storageBitDepth);
    EXPECT_EQ(frame->alphaDiscarded, c.alphaDiscarded);
    EXPECT_EQ(frame->width, 320);
    EXPECT_EQ(frame->frameRateN, 25);
    EXPECT_EQ(frame->frameRateD, 1);
    EXPECT_EQ(frame->metadata, c.metadata);
    // The sender's timestamp is taken over unchanged, as a count of 100 ns ticks.
    EXPECT_EQ(frame->timestamp, pf::MediaTime(123'456'789, 10'000'000));
    expectSamples(source, *frame->pixelBuffer);
  }
}

TEST(NdiVideoFrameConverter, RoundsP216SamplesToTenBitsAndSaturates) {
  auto source = makeFrame(pf::kNDIFourCCP216, 320, 180);
  // The pairs surround the rounding steps: 32 is halfway and goes up to 64, 65439 + 32 = 65471
  // still rounds down to 65408, and 65440 is the first value held at 65472.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> samples = {
      {0, 0}, {32, 64}, {65439, 65408}, {65440, 65472}, {65535, 65472}};
  // Overwrites the first luma samples of row 0 in place. The vector keeps its size, so the
  // record's pointer stays valid.
  for (std::size_t i = 0; i < samples.size(); ++i) std::memcpy(&source.bytes[2 * i], &samples[i].first, 2);
  QELNDIVideoFrameConverter converter;
  const auto frame = converter.convertVideoFrame(source.record);
  ASSERT_TRUE(frame.has_value());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint16_t written;
    std::memcpy(&written, frame->pixelBuffer->row(0, 0).data() + 2 * i, 2);
    EXPECT_EQ(written, samples[i].second) << "from " << samples[i].first;
  }
}

TEST(NdiVideoFrameConverter, RejectsLayoutsThatWouldReadOutsideTheFrame) {
  struct Rejection {
    const char* what;
    std::uint32_t fourCC;
    int width;
    int height;
    std::optional<int> stride;  // overrides the record's stride
    // Shifts the data pointer by this many bytes, to give 16-bit samples an odd address.
    std::size_t addressOffset = 0;
    // Set on the rows that mark the allowed side of a limit, so the test also fails if the checks
    // become too strict.
    bool expectAccepted = false;
  };
  // Most rows break a single rule: stride 318 is even but narrower than the picture, while 321 and
  // 641 are wide enough but odd. 1279 is one byte short of 320 RGBA pixels. The size limit is
  // pinned from both sides, with 16384 accepted and 16385 refused.
  const std::vector<Rejection> cases = {
      {"odd NV12 width", pf::kNDIFourCCNV12, 321, 180, std::nullopt},
      {"odd I420 height", pf::kNDIFourCCI420, 320, 181, std::nullopt},
      {"odd YV12 stride", pf::kNDIFourCCYV12, 320, 180, 321},
      {"NV12 stride below the width", pf::kNDIFourCCNV12, 320, 180, 318},
      {"odd UYVY width", pf::kNDIFourCCUYVY, 321, 180, std::nullopt},
      {"UYVY stride below two bytes a pixel", pf::kNDIFourCCUYVY, 320, 180, 639},
      {"odd P216 address", pf::kNDIFourCCP216, 320, 180, std::nullopt, 1},
      {"odd PA16 stride", pf::kNDIFourCCPA16, 320, 180, 641},
      {"RGBA stride one byte short", pf::kNDIFourCCRGBA, 320, 180, 4 * 320 - 1},
      {"negative stride", pf::kNDIFourCCBGRA, 320, 180, -1280},
      {"16385 wide", pf::kNDIFourCCBGRX, 16385, 1, std::nullopt},
      {"16385 high", pf::kNDIFourCCBGRX, 1, 16385, std::nullopt},
      {"no width", pf::kNDIFourCCUYVY, 0, 180, std::nullopt},
      {"negative height", pf::kNDIFourCCUYVY, 320, -2, std::nullopt},
      {"unknown FourCC", pf::ndiFourCC("v210"), 320, 180, std::nullopt},
      {"RGBA packed with stride 0", pf::kNDIFourCCRGBA, 320, 180, 0, 0, true},
      {"16384 wide", pf::kNDIFourCCBGRX, 16384, 1, std::nullopt, 0, true},
  };
  QELNDIVideoFrameConverter converter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer covers the packed rows of the stated size, so an accepted
    // frame reads only what exists.
    const auto width = std::max(c.width, 1);
    // Zero and negative sizes are raised to 1 for the buffer only, since a negative one would turn
    // into a huge byte count. The record still gets the stated size.
    const auto height = std::max(c.height, 1);
    // The extra byte leaves room for the row that moves the address by one.
    std::vector<std::uint8_t> bytes(readableBytes(c.fourCC, packedRowBytes(c.fourCC, width), height) + 1);
    pf::NDIVideoFrameV2 record;
    record.fourCC = c.fourCC;
    record.width = c.width;
    record.height = c.height;
    record.lineStrideInBytes = c.stride.value_or(0);
    record.data = bytes.data() + c.addressOffset;
    EXPECT_EQ(converter.convertVideoFrame(record).has_value(), c.expectAccepted);
  }
  // A plausible size and format whose data pointer is never set, which must be refused before any
  // row is read.
  pf::NDIVideoFrameV2 noPixels;
  noPixels.fourCC = pf::kNDIFourCCUYVY;
  noPixels.width = 2;
  noPixels.height = 2;
  EXPECT_FALSE(converter.convertVideoFrame(noPixels).has_value());
}

TEST(NdiVideoFrameConverter, LogsAnUnsupportedFourCCOncePerRun) {
  const test_support::LogCapture capture(ndiLogger());
  QELNDIVideoFrameConverter converter;
  auto unknown = makeFrame(pf::kNDIFourCCBGRA, 4, 2);
  unknown.record.fourCC = pf::ndiFourCC("v210");
  EXPECT_FALSE(converter.convertVideoFrame(unknown.record));
  EXPECT_FALSE(converter.convertVideoFrame(unknown.record));
  // An accepted frame ends the run of rejections, so the next unsupported one is logged again.
  EXPECT_TRUE(converter.convertVideoFrame(makeFrame(pf::kNDIFourCCBGRA, 4, 2).record));
  EXPECT_FALSE(converter.convertVideoFrame(unknown.record));
  // The receiver prints the code as the number NDI uses, with the first character in the lowest
  // byte: v210 reads 0x30313276.
  const std::string line = "[NDI Receiver] Rejecting unsupported FourCC: 0x30313276";
  // Three rejections but two lines, one for each run.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{line, line}));
}

// An absent attachment gives an empty optional, so tests can compare directly with "must not be
// there".
std::optional<std::string> attachment(const pf::PixelBuffer& buffer, std::string_view key) {
  return buffer.attachments().text(key);
}

TEST(NdiVideoFrameConverter, A720pUYVYFrameWithoutMetadataIsVideoRangeBT709WithoutIssue) {
  QELNDIVideoFrameConverter converter;
  const auto source = makeFrame(pf::kNDIFourCCUYVY, 1280, 720);
  const auto frame = converter.convertVideoFrame(source.record);
  ASSERT_TRUE(frame.has_value());
  const auto& buffer = *frame->pixelBuffer;
  EXPECT_EQ(buffer.pixelFormat(), pf::kCVPixelFormatType_422YpCbCr8);
  EXPECT_EQ(attachment(buffer, pf::kCVImageBufferColorPrimariesKey), pf::kCVImageBufferColorPrimaries_ITU_R_709_2);
  EXPECT_EQ(attachment(buffer, pf::kCVImageBufferTransferFunctionKey), pf::kCVImageBufferTransferFunction_ITU_R_709_2);
  EXPECT_EQ(attachment(buffer, pf::kCVImageBufferYCbCrMatrixKey), pf::kCVImageBufferYCbCrMatrix_ITU_R_709_2);
  // Missing metadata is normal and takes the defaults. The issue key is kept for values that were
  // declared but not understood.
  EXPECT_FALSE(buffer.attachments().contains(kQELSourceColorIssueKey));
  // The mode decides whether the colour description goes along when attachments are passed on to
  // another buffer.
  EXPECT_EQ(buffer.attachments().get(pf::kCVImageBufferYCbCrMatrixKey)->mode, pf::AttachmentMode::shouldPropagate);
  EXPECT_FALSE(frame->metadata.has_value());
}

TEST(NdiVideoFrameConverter, RangeValuesAreLowerCasedButAttributeNamesAreExact) {
  struct RangeCase {
    std::string metadata;
    std::uint32_t fourCC;
    bool fullRange;
  };
  // An unknown value, a misspelt name and broken text all fall back to the default of the format,
  // which is limited for YCbCr and full for RGB. That is why "narrow" gives two different answers.
  const std::vector<RangeCase> cases = {
      {R"(<ndi_color_info range="FULL"/>)", pf::kNDIFourCCUYVY, true},
      {R"(<ndi_color_info Range="full"/>)", pf::kNDIFourCCUYVY, false},
      {R"(<ndi_color_info range="Video"/>)", pf::kNDIFourCCBGRA, false},
      {R"(<ndi_color_info range="narrow"/>)", pf::kNDIFourCCUYVY, false},
      {R"(<ndi_color_info range="narrow"/>)", pf::kNDIFourCCRGBX, true},
      {"<ndi_color_info range=", pf::kNDIFourCCNV12, false},
      {"", pf::kNDIFourCCBGRX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    EXPECT_EQ(QELNDIVideoFrameConverter::detectFullRangeFromMetadata(c.metadata.c_str(), c.fourCC), c.fullRange);
  }
  // No metadata at all follows the same default.
  EXPECT_FALSE(QELNDIVideoFrameConverter::detectFullRangeFromMetadata(nullptr, pf::kNDIFourCCP216));

  QELNDIVideoFrameConverter converter;
  // The first two rows are also run through a whole conversion, so their position in the list
  // matters.
  const auto capitals = makeFrame(pf::kNDIFourCCUYVY, 320, 180, std::nullopt, cases[0].metadata);
  EXPECT_EQ(converter.convertVideoFrame(capitals.record)->pixelBuffer->pixelFormat(),
            pf::kCVPixelFormatType_422YpCbCr8FullRange);
  const auto wrongName = makeFrame(pf::kNDIFourCCUYVY, 320, 180, std::nullopt, cases[1].metadata);
  EXPECT_EQ(converter.convertVideoFrame(wrongName.record)->pixelBuffer->pixelFormat(),
            pf::kCVPixelFormatType_422YpCbCr8);
}

TEST(NdiVideoFrameConverter, AttachesDeclaredColourOrTheDefaultsOfThePictureSize) {
  // An optional without a value means that the attachment must be missing, not that it goes
  // unchecked.
  struct ColourCase {
    int width;
    int height;
    std::optional<std::string> metadata;
    std::optional<std::string_view> primaries;
    std::optional<std::string_view> transfer;
    std::optional<std::string_view> matrix;
    std::optional<std::string> issue;
  };
  // An attribute that is not declared takes the default for the size: SMPTE C or EBU 3213
  // primaries with the 601 matrix for the small pictures, 709 for 720 and 1080 lines, 2020 for
  // 2160, and the 709 transfer throughout. One that is declared but unsupported gets no attachment
  // and is named in the issue, as a default would contradict the sender.
  const std::vector<ColourCase> cases = {
      {720, 486, std::nullopt, pf::kCVImageBufferColorPrimaries_SMPTE_C, pf::kCVImageBufferTransferFunction_ITU_R_709_2,
       pf::kCVImageBufferYCbCrMatrix_ITU_R_601_4, std::nullopt},
      {720, 576, std::nullopt, pf::kCVImageBufferColorPrimaries_EBU_3213,
       pf::kCVImageBufferTransferFunction_ITU_R_709_2, pf::kCVImageBufferYCbCrMatrix_ITU_R_601_4, std::nullopt},
      {3840, 2160, std::nullopt, pf::kCVImageBufferColorPrimaries_ITU_R_2020,
       pf::kCVImageBufferTransferFunction_ITU_R_709_2, pf::kCVImageBufferYCbCrMatrix_ITU_R_2020, std::nullopt},
      {1920, 1080, R"(<ndi_color_info primaries="bt_601"/>)", pf::kCVImageBufferColorPrimaries_EBU_3213,
       pf::kCVImageBufferTransferFunction_ITU_R_709_2, pf::kCVImageBufferYCbCrMatrix_ITU_R_709_2, std::nullopt},
      {1920, 1080, R"(<ndi_color_info primaries="BT_2100" transfer="hlg" matrix="bt_2020" range="limited"/>)",
       pf::kCVImageBufferColorPrimaries_ITU_R_2020, pf::kCVImageBufferTransferFunction_ITU_R_2100_HLG,
       pf::kCVImageBufferYCbCrMatrix_ITU_R_2020, std::nullopt},
      {320, 180, R"(<ndi_color_info primaries="display_p3" transfer="srgb" matrix="bt_601"/>)",
       pf::kCVImageBufferColorPrimaries_P3_D65, pf::kCVImageBufferTransferFunction_sRGB,
       pf::kCVImageBufferYCbCrMatrix_ITU_R_601_4, std::nullopt},
      {320, 180, R"(<ndi_color_info transfer="gamma22"/>)", pf::kCVImageBufferColorPrimaries_SMPTE_C, std::nullopt,
       pf::kCVImageBufferYCbCrMatrix_ITU_R_601_4, "NDI declares unsupported transfer"},
      {1280, 720, R"(<ndi_color_info transfer="gamma22" range="narrow"/>)",
       pf::kCVImageBufferColorPrimaries_ITU_R_709_2, std::nullopt, pf::kCVImageBufferYCbCrMatrix_ITU_R_709_2,
       "NDI declares unsupported transfer, range"},
      {1280, 720, R"(<ndi_color_info primaries="xyz" transfer="pq" matrix="ictcp" range="full"/>)", std::nullopt,
       pf::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ, std::nullopt, "NDI declares unsupported primaries, matrix"},
      // The second element replaces the first one's attributes whole.
      {1280, 720,
       R"(<ndi_color_info transfer="pq" matrix="bt_601"/><x/><ndi_color_info transfer="bt_2020_hlg" range="x"/>)",
       pf::kCVImageBufferColorPrimaries_ITU_R_709_2, pf::kCVImageBufferTransferFunction_ITU_R_2100_HLG,
       pf::kCVImageBufferYCbCrMatrix_ITU_R_709_2, "NDI declares unsupported range"},
      // Text that is not well-formed declares nothing.
      {1280, 720, R"(<ndi_color_info transfer="pq">)", pf::kCVImageBufferColorPrimaries_ITU_R_709_2,
       pf::kCVImageBufferTransferFunction_ITU_R_709_2, pf::kCVImageBufferYCbCrMatrix_ITU_R_709_2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.metadata.value_or("(none)"));
    // The buffer format is the same for all rows, since the expected colours depend only on the
    // size and the metadata.
    auto buffer = pf::PixelBuffer::create(pf::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, c.width, c.height);
    ASSERT_TRUE(buffer.has_value());
    // What a pooled buffer may still carry from its last picture.
    (*buffer)->attachments().set(pf::kCVImageBufferTransferFunctionKey, std::string("stale"));
    (*buffer)->attachments().set(kQELSourceColorIssueKey, std::string("stale"));
    // Must replace or remove both stale values. The gamma22 rows would otherwise keep the old
    // transfer, and the rows without an issue the old warning.
    QELNDIVideoFrameConverter::attachColorMetadataToPixelBuffer(**buffer, c.metadata);
    const auto& buf = **buffer;
    EXPECT_EQ(attachment(buf, pf::kCVImageBufferColorPrimariesKey), c.primaries);
    EXPECT_EQ(attachment(buf, pf::kCVImageBufferTransferFunctionKey), c.transfer);
    EXPECT_EQ(attachment(buf, pf::kCVImageBufferYCbCrMatrixKey), c.matrix);
    EXPECT_EQ(attachment(buf, kQELSourceColorIssueKey), c.issue);
    // Counting the attachments catches any that were added beyond the four keys compared above.
    EXPECT_EQ(buf.attachments().size(), std::size_t(c.primaries.has_value()) + c.transfer.has_value() +
                                            c.matrix.has_value() + c.issue.has_value());
  }
}

TEST(NdiVideoFrameConverter, ReadsBackWhatTheWriterWritesAndNothingFromEntities) {
  // The last argument selects the range, true for full and false for limited.
  const std::string written = QELNDIColorInfoXML("bt_2020", "bt_2100_pq", "bt_2020", true);
  EXPECT_EQ(parseNDIColorInfoXML(written),
            (NDIColorInfoAttributes{
                {"primaries", "bt_2020"}, {"transfer", "bt_2100_pq"}, {"matrix", "bt_2020"}, {"range", "full"}}));
  // Quote, ampersand and less-than sign must survive the round trip, which needs escaping on one
  // side and decoding on the other. Attributes without a value are left out of the text.
  EXPECT_EQ(parseNDIColorInfoXML(QELNDIColorInfoXML("a\"&<b", std::nullopt, std::nullopt, false)),
            (NDIColorInfoAttributes{{"primaries", "a\"&<b"}, {"range", "limited"}}));
  // The fourth text closes an element it never opened, which spoils even the valid element before
  // it. The last two use entities: neither an external nor an undeclared one may supply a value or
  // leave the attribute behind.
  const std::vector<std::string> declaresNothing = {
      "",
      "<other a='1'/>",
      "plain text",
      R"(<ndi_color_info range="full"/></qel_root><ndi_color_info range="limited"/>)",
      R"(<!DOCTYPE d [<!ENTITY e SYSTEM "file:///etc/hostname">]><ndi_color_info range="&e;"/>)",
      R"(<ndi_color_info range="&undeclared;"/>)",
  };
  for (const auto& text : declaresNothing) EXPECT_TRUE(parseNDIColorInfoXML(text).empty()) << text;
  EXPECT_TRUE(parseNDIColorInfoXML(std::nullopt).empty());
}

TEST(NdiVideoFrameConverter, WritesTheTimecodeAtTheRoundedFrameRate) {
  struct TimecodeCase {
    std::int64_t timecode;
    std::int32_t n;
    std::int32_t d;
    std::optional<std::string> text;
  };
  // 36,615,000,000 ticks of 100 ns are 3661.5 s, or 01:01:01 and a half. Half a second is frame 12
  // at 25, as 12.5 is cut down, and 15 at 30000/1001, which counts as 30. At 3661.99 s the frame
  // is 29, from 29.7. Zero and the largest value mean that no timecode was given.
  const std::vector<TimecodeCase> cases = {
      {36'615'000'000, 25, 1, "01:01:01:12"},
      {36'615'000'000, 30000, 1001, "01:01:01:15"},
      {36'619'900'000, 30000, 1001, "01:01:01:29"},
      {36'615'000'000, 0, 1, "01:01:01:15"},  // no usable rate counts at 30
      {36'615'000'000, 1, 1, "01:01:01:00"},
      {(25LL * 3600 + 59) * 10'000'000, 50, 1, "01:00:59:00"},  // hours wrap at 24
      {0, 25, 1, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), 25, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.timecode) + " at " + std::to_string(c.n) + "/" + std::to_string(c.d));
    EXPECT_EQ(smpteTimecodeFromNDI(c.timecode, c.n, c.d), c.text);
  }
}

TEST(NdiVideoFrameConverter, StampsFramesWithoutTimeFromTheInjectedClock) {
  pf::ManualClocks clocks;
  // Moves the clock on, so that a timestamp left at zero cannot pass for one taken from it.
  clocks.advance(std::chrono::milliseconds(1500));
  QELNDIVideoFrameConverter converter(clocks);
  auto source = makeFrame(pf::kNDIFourCCUYVY, 320, 180);
  source.record.timecode = 36'615'000'000;
  // The two values that stand for a missing timestamp.
  for (const std::int64_t undefined : {std::int64_t{0}, std::numeric_limits<std::int64_t>::max()}) {
    source.record.timestamp = undefined;
    const auto frame = converter.convertVideoFrame(source.record);
    ASSERT_TRUE(frame.has_value());
    // Clock times count in nanoseconds, unlike the sender's 100 ns ticks, so the timescale differs
    // as well.
    EXPECT_EQ(frame->timestamp, pf::MediaTime(clocks.monotonicNow().time_since_epoch().count(), 1'000'000'000));
    // The timecode is independent of the timestamp and still comes from the record, at the 25
    // frames a second set by makeFrame.
    EXPECT_EQ(frame->timecode, "01:01:01:12");
  }
}

}  // namespace ndi_conversion_test
}  // namespace qel::capture
