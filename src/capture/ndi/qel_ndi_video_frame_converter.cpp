/*
 * A received frame goes through checks on its pointer, size, stride and format code, then to the
 * one conversion that fits its family. Each conversion takes a buffer from its own pool, writes
 * the pixels, and hands the buffer to buildFrame, which adds times, metadata and colour. Any
 * failure on the way yields no picture instead of an error, so the caller just goes on to the next
 * frame. The pools and the last rejected code are what the converter keeps between frames.
 */
#include "capture/ndi/qel_ndi_video_frame_converter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "capture/ndi_log.hpp"

namespace qel::capture {

namespace pf = qel::platform;

namespace ndi_frame_conversion {

// The runtime's "no time" value, in timestamps and timecodes alike.
constexpr std::int64_t kNDITimeUndefined = std::numeric_limits<std::int64_t>::max();

// Codes are grouped by shared layout rule and shared conversion, so NV12, I420 and YV12 are one
// family although their chroma is stored differently.
enum class Family : std::uint8_t { uyvy, yuv420, p216, rgb, unsupported };

// The defaults are the answer for an unknown code: unsupported, which convertVideoFrame rejects.
struct FormatFacts {
  Family family = Family::unsupported;
  bool alphaDiscarded = false;
  std::int32_t storageBitDepth = 8;
};

// Asked twice per accepted frame: once to choose the conversion, and again in buildFrame for the
// alpha and storage facts. BGRA and RGBA count as losing alpha because their conversion writes 255
// over it.
FormatFacts formatFacts(std::uint32_t fourCC) {
  switch (fourCC) {
    case pf::kNDIFourCCUYVY: return {Family::uyvy, false, 8};
    case pf::kNDIFourCCUYVA: return {Family::uyvy, true, 8};
    case pf::kNDIFourCCNV12:
    case pf::kNDIFourCCI420:
    case pf::kNDIFourCCYV12: return {Family::yuv420, false, 8};
    case pf::kNDIFourCCP216: return {Family::p216, false, 16};
    case pf::kNDIFourCCPA16: return {Family::p216, true, 16};
    case pf::kNDIFourCCBGRA:
    case pf::kNDIFourCCRGBA: return {Family::rgb, true, 8};
    case pf::kNDIFourCCBGRX:
    case pf::kNDIFourCCRGBX: return {Family::rgb, false, 8};
    default: return {};
  }
}

// The layout rules of each family, checked before any byte is read. Width
// and height are already within 1...16384 and the stride is not negative.
bool layoutAccepted(Family family, const pf::NDIVideoFrameV2& frame) {
  const std::int64_t width = frame.width;
  const std::int64_t stride = frame.lineStrideInBytes;
  switch (family) {
    // Two pixels share one four-byte group, so an odd width would split a group. A stride of 0
    // stands for packed rows; otherwise a width of 1920 needs at least 3840 bytes per row.
    case Family::uyvy: return width % 2 == 0 && (stride == 0 || stride >= 2 * width);
    case Family::yuv420:
      // Chroma is halved in both directions, hence the even width and height. The stride must be
      // even too, because I420 and YV12 chroma rows are stepped by half of it.
      return width % 2 == 0 && frame.height % 2 == 0 && stride % 2 == 0 && (stride == 0 || stride >= width);
    case Family::p216:
      // An even address and an even stride together put the 16-bit samples of every row at even
      // addresses.
      return width % 2 == 0 && stride % 2 == 0 && reinterpret_cast<std::uintptr_t>(frame.data) % 2 == 0 &&
             (stride == 0 || stride >= 2 * width);
    case Family::rgb: return stride == 0 || stride >= 4 * width;
    case Family::unsupported: return false;
  }
  return false;
}

// A stride of 0 falls back to the packed row size the caller gives, for example 3840 for a P216
// row of 1920 samples. Negative strides have been turned away before this is called.
std::size_t sourceStride(const pf::NDIVideoFrameV2& frame, std::size_t packedBytes) {
  return frame.lineStrideInBytes > 0 ? static_cast<std::size_t>(frame.lineStrideInBytes) : packedBytes;
}

// A 16-bit sample rounded to 10 bits and placed in the top 10 bits:
// (v + 32) / 64 × 64 is v + 32 with its low six bits cleared, and every v
// from 65440 on saturates at 1023 × 64. Kept in 16-bit arithmetic so that
// the loop below runs on the widest vector lanes.
inline std::uint16_t roundTo10BitsHigh(std::uint16_t v) {
  // 1000 becomes 1032 and then 1024, which is 16 × 64. Without the upper branch, 65504 + 32 would
  // reach 65536, whose low 16 bits are zero, and the brightest samples would turn into 0.
  return v >= 65440u ? std::uint16_t{65472} : static_cast<std::uint16_t>((v + 32u) & 0xFFC0u);
}

// Samples go through memcpy because the pointers are byte pointers: this avoids aliasing and
// alignment trouble. Source and destination may not need the same stride, but within one run the
// samples must be contiguous.
void convertP216Run(const std::uint8_t* source, std::uint8_t* destination, std::size_t samples) {
  for (std::size_t i = 0; i < samples; ++i) {
    std::uint16_t v;
    std::memcpy(&v, source + 2 * i, 2);
    const std::uint16_t w = roundTo10BitsHigh(v);
    std::memcpy(destination + 2 * i, &w, 2);
  }
}

// One plane of `rows` rows of `samples` 16-bit samples.
void convertP216Plane(const std::uint8_t* source, std::size_t sourceStride, pf::PixelBuffer& buffer, std::size_t plane,
                      std::size_t rows, std::size_t samples) {
  std::uint8_t* destination = buffer.baseAddress(plane);
  const std::size_t destinationStride = buffer.bytesPerRow(plane);
  const std::size_t rowBytes = samples * 2;
  // Only when neither side has row padding is the plane one unbroken run. If just one side were
  // padded, a single run would shift every row after the first.
  if (sourceStride == rowBytes && destinationStride == rowBytes) {
    convertP216Run(source, destination, samples * rows);
    return;
  }
  for (std::size_t y = 0; y < rows; ++y) {
    convertP216Run(source + y * sourceStride, destination + y * destinationStride, samples);
  }
}

// Requires that rowBytes fits within both strides and that the two areas do not overlap. Source
// padding is left uncopied, so the destination's own padding keeps what the pool put there.
void copyRows(const std::uint8_t* source, std::size_t sourceStride, std::uint8_t* destination,
              std::size_t destinationStride, std::size_t rows, std::size_t rowBytes) {
  if (sourceStride == rowBytes && destinationStride == rowBytes) {
    std::memcpy(destination, source, rowBytes * rows);
    return;
  }
  for (std::size_t y = 0; y < rows; ++y) {
    std::memcpy(destination + y * destinationStride, source + y * sourceStride, rowBytes);
  }
}

void logUnsupportedFourCC(std::uint32_t fourCC) {
  ndiLogger()->warn("[NDI Receiver] Rejecting unsupported FourCC: 0x{:08X}", fourCC);
}

}  // namespace ndi_frame_conversion

using namespace ndi_frame_conversion;

// Hours wrap at 24, so the text is a time of day. At 30 frames per second, 36,615,000,000 units
// are 3661.5 seconds: one hour, one minute, one second and half of 30 frames, giving
// "01:01:01:15".
std::optional<std::string> smpteTimecodeFromNDI(std::int64_t timecode, std::int32_t frameRateN,
                                                std::int32_t frameRateD) {
  if (timecode == 0 || timecode == kNDITimeUndefined) return std::nullopt;
  const double t = static_cast<double>(timecode) / 10'000'000.0;
  std::int64_t rate = 30;
  // A missing or non-positive rate fraction leaves the rate at 30. Otherwise it is rounded to the
  // nearest whole number, so 24000/1001 counts 24 frames.
  if (frameRateN >= 1 && frameRateD >= 1) {
    rate = std::llround(static_cast<double>(frameRateN) / static_cast<double>(frameRateD));
  }
  // Rates that round to 0 or 1 all become 1, which keeps the upper limit rate - 1 at 0 or more;
  // the frame field then reads 00.
  if (rate < 2) rate = 1;
  // |t| stays below 2^40 seconds, so every integer part below fits 64 bits;
  // the fraction times the rate stays below the rate.
  const auto frames = std::min(static_cast<std::int64_t>((t - std::floor(t)) * static_cast<double>(rate)), rate - 1);
  const auto hours = static_cast<std::int64_t>(t / 3600.0) % 24;
  const auto minutes = static_cast<std::int64_t>(t / 60.0) % 60;
  const auto seconds = static_cast<std::int64_t>(t) % 60;
  return fmt::format("{:02d}:{:02d}:{:02d}:{:02d}", hours, minutes, seconds, frames);
}

// The clock is held by reference and must outlive the converter. No pool exists until a frame
// needs one.
QELNDIVideoFrameConverter::QELNDIVideoFrameConverter(const pf::Clocks& clocks) : clocks_(clocks) {}

// The order of the checks matters: the size and stride tests establish what layoutAccepted takes
// for granted, and the conversions do no checking of the source layout themselves.
std::optional<QELNDIVideoFrame> QELNDIVideoFrameConverter::convertVideoFrame(const pf::NDIVideoFrameV2& frame) {
  if (frame.data == nullptr) return std::nullopt;
  // These limits also bound the buffers: the largest four-byte picture, 16384 by 16384, takes 1
  // GiB before row padding.
  if (frame.width < 1 || frame.width > kMaximumDimension || frame.height < 1 || frame.height > kMaximumDimension) {
    return std::nullopt;
  }
  // The range picks the pixel format of the three YCbCr conversions; the RGB conversion has no use
  // for it.
  const bool fullRange = detectFullRangeFromMetadata(frame.metadata, frame.fourCC);
  if (frame.lineStrideInBytes < 0) return std::nullopt;
  const FormatFacts facts = formatFacts(frame.fourCC);
  if (facts.family == Family::unsupported) {
    // Logged once per run of the same code: a source that keeps sending it
    // would otherwise log every frame.
    if (lastRejectedFourCC_ != frame.fourCC) logUnsupportedFourCC(frame.fourCC);
    // Stored after the comparison, or the first frame of a run would never be logged. Two
    // unsupported codes that alternate are logged on every change.
    lastRejectedFourCC_ = frame.fourCC;
    return std::nullopt;
  }
  // A supported code ends the run, even if the layout is refused next, so the same unsupported
  // code is logged again when it returns.
  lastRejectedFourCC_.reset();
  if (!layoutAccepted(facts.family, frame)) return std::nullopt;
  switch (facts.family) {
    case Family::uyvy: return convertUYVYFrame(frame, fullRange);
    case Family::yuv420: return convert420Frame(frame, fullRange);
    case Family::p216: return convertP216Frame(frame, fullRange);
    case Family::rgb: return convertBGRAFrame(frame);
    case Family::unsupported: break;
  }
  return std::nullopt;
}

// The caller passes its family's pool by reference, so a replacement stays in the member for the
// next frame. A null result means no buffer, and the frame is dropped.
std::shared_ptr<pf::PixelBuffer> QELNDIVideoFrameConverter::pooledBuffer(std::shared_ptr<pf::PixelBufferPool>& pool,
                                                                         std::int32_t width, std::int32_t height,
                                                                         pf::FourCharCode pixelFormat) {
  if (pool) {
    const auto& configuration = pool->configuration();
    // A pool serves one size and one format. Going from 1920×1080 to 1280×720 replaces it, and so
    // does a change of signal range, since that changes the pixel format.
    if (configuration.width != width || configuration.height != height || configuration.pixelFormat != pixelFormat) {
      pool.reset();
    }
  }
  if (!pool) {
    // Every conversion writes every sample of its buffer, so only the row
    // padding needs zeroing.
    auto created = pf::PixelBufferPool::create({.pixelFormat = pixelFormat,
                                                .width = width,
                                                .height = height,
                                                .maximumBufferCount = kPoolMaximumBufferCount,
                                                .minimumBufferCount = kPoolMinimumBufferCount,
                                                .fill = pf::PixelBufferFill::rowPaddingOnly});
    // The pool member is still empty here, so the next frame tries the creation again.
    if (!created) return nullptr;
    pool = std::move(*created);
  }
  auto buffer = pool->createPixelBuffer();
  return buffer ? std::move(*buffer) : nullptr;
}

// All three codes end up in the same two-plane layout, luma and then interleaved Cb, Cr pairs;
// ndiPixelFormat keeps which one came in.
std::optional<QELNDIVideoFrame> QELNDIVideoFrameConverter::convert420Frame(const pf::NDIVideoFrameV2& frame,
                                                                           bool fullRange) {
  const auto format = fullRange ? pf::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                                : pf::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  auto buffer = pooledBuffer(nv12Pool_, frame.width, frame.height, format);
  if (!buffer) return std::nullopt;
  const auto width = static_cast<std::size_t>(frame.width);
  const auto height = static_cast<std::size_t>(frame.height);
  const std::size_t stride = sourceStride(frame, width);
  copyRows(frame.data, stride, buffer->baseAddress(0), buffer->bytesPerRow(0), height, width);

  // Chroma follows the full luma plane, row padding included: at 1920×1080 with packed rows it
  // starts at byte 2,073,600.
  const std::uint8_t* chroma = frame.data + stride * height;
  std::uint8_t* destination = buffer->baseAddress(1);
  const std::size_t destinationStride = buffer->bytesPerRow(1);
  const std::size_t chromaRows = height / 2;
  std::int32_t ndiPixelFormat = kQELNDIPixelFormatNV12;
  if (frame.fourCC == pf::kNDIFourCCNV12) {
    // An interleaved chroma row has width / 2 pairs of two bytes, which is again width bytes.
    copyRows(chroma, stride, destination, destinationStride, chromaRows, width);
  } else {
    // Each planar chroma row takes half the luma stride. At 1920×1080 packed, a plane is 540 rows
    // of 960 bytes, so the second starts 518,400 bytes after the first.
    const std::size_t planeStride = stride / 2;
    const std::uint8_t* first = chroma;
    const std::uint8_t* second = chroma + planeStride * chromaRows;
    // I420 stores Cb first and YV12 stores Cr first. Swapping the pointers here lets one loop
    // serve both; a mistake would exchange blue and red differences.
    const bool cbFirst = frame.fourCC == pf::kNDIFourCCI420;
    const std::uint8_t* cb = cbFirst ? first : second;
    const std::uint8_t* cr = cbFirst ? second : first;
    ndiPixelFormat = cbFirst ? kQELNDIPixelFormatI420 : kQELNDIPixelFormatYV12;
    for (std::size_t y = 0; y < chromaRows; ++y) {
      const std::uint8_t* cbRow = cb + y * planeStride;
      const std::uint8_t* crRow = cr + y * planeStride;
      std::uint8_t* row = destination + y * destinationStride;
      for (std::size_t x = 0; x < width / 2; ++x) {
        row[2 * x] = cbRow[x];
        row[2 * x + 1] = crRow[x];
      }
    }
  }
  return buildFrame(std::move(buffer), frame, ndiPixelFormat, 8);
}

// Ten significant bits are reported while the storage depth stays 16, because the samples are
// rounded on the way into the buffer.
std::optional<QELNDIVideoFrame> QELNDIVideoFrameConverter::convertP216Frame(const pf::NDIVideoFrameV2& frame,
                                                                            bool fullRange) {
  const auto format = fullRange ? pf::kCVPixelFormatType_422YpCbCr10BiPlanarFullRange
                                : pf::kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange;
  auto buffer = pooledBuffer(p216Pool_, frame.width, frame.height, format);
  if (!buffer) {
    ndiLogger()->warn("[NDI Receiver] Failed to get P216 CVPixelBuffer");
    return std::nullopt;
  }
  const auto width = static_cast<std::size_t>(frame.width);
  const auto height = static_cast<std::size_t>(frame.height);
  const std::size_t stride = sourceStride(frame, 2 * width);
  // Both planes have `height` rows of `width` samples: the chroma plane holds
  // width / 2 Cb, Cr pairs per row.
  convertP216Plane(frame.data, stride, *buffer, 0, height, width);
  // The chroma plane uses the luma stride and starts right after the luma rows: 3840 × 1080 =
  // 4,147,200 bytes in for a packed 1920×1080 frame.
  convertP216Plane(frame.data + stride * height, stride, *buffer, 1, height, width);
  return buildFrame(std::move(buffer), frame, kQELNDIPixelFormatP216, 10);
}

// Exactly `height` rows of two bytes per pixel are read, so the alpha of UYVA is never touched.
std::optional<QELNDIVideoFrame> QELNDIVideoFrameConverter::convertUYVYFrame(const pf::NDIVideoFrameV2& frame,
                                                                            bool fullRange) {
  const auto format = fullRange ? pf::kCVPixelFormatType_422YpCbCr8FullRange : pf::kCVPixelFormatType_422YpCbCr8;
  auto buffer = pooledBuffer(uyvyPool_, frame.width, frame.height, format);
  if (!buffer) return std::nullopt;
  const std::size_t rowBytes = static_cast<std::size_t>(frame.width) * 2;
  const auto height = static_cast<std::size_t>(frame.height);
  const std::size_t stride = sourceStride(frame, rowBytes);
  std::uint8_t* destination = buffer->baseAddress(0);
  const std::size_t destinationStride = buffer->bytesPerRow(0);
  // The video-range buffer has the same byte order as NDI's UYVY, so rows are copied as they are.
  // The full-range format puts luma first and needs the swap.
  if (!fullRange) {
    copyRows(frame.data, stride, destination, destinationStride, height, rowBytes);
  } else {
    // Cb Y0 Cr Y1 becomes Y0 Cb Y1 Cr.
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint8_t* in = frame.data + y * stride;
      std::uint8_t* out = destination + y * destinationStride;
      // Stepping by four stays inside the row because the layout check made the width even. Bytes
      // 10 20 30 40 come out as 20 10 40 30.
      for (std::size_t x = 0; x < rowBytes; x += 4) {
        out[x] = in[x + 1];
        out[x + 1] = in[x];
        out[x + 2] = in[x + 3];
        out[x + 3] = in[x + 2];
      }
    }
  }
  return buildFrame(std::move(buffer), frame, kQELNDIPixelFormatUYVY, 8);
}

std::optional<QELNDIVideoFrame> QELNDIVideoFrameConverter::convertBGRAFrame(const pf::NDIVideoFrameV2& frame) {
  auto buffer = pooledBuffer(bgraPool_, frame.width, frame.height, pf::kCVPixelFormatType_32BGRA);
  if (!buffer) return std::nullopt;
  const auto width = static_cast<std::size_t>(frame.width);
  const auto height = static_cast<std::size_t>(frame.height);
  const std::size_t stride = sourceStride(frame, 4 * width);
  const bool redFirst = frame.fourCC == pf::kNDIFourCCRGBA || frame.fourCC == pf::kNDIFourCCRGBX;
  // Only the places of red and blue differ between the codes. An RGBA pixel 10 20 30 40 is written
  // as 30 20 10 255.
  const std::size_t blueAt = redFirst ? 2 : 0;
  const std::size_t redAt = redFirst ? 0 : 2;
  std::uint8_t* destination = buffer->baseAddress(0);
  const std::size_t destinationStride = buffer->bytesPerRow(0);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* in = frame.data + y * stride;
    std::uint8_t* out = destination + y * destinationStride;
    for (std::size_t x = 0; x < width; ++x) {
      out[4 * x] = in[4 * x + blueAt];
      out[4 * x + 1] = in[4 * x + 1];
      out[4 * x + 2] = in[4 * x + redAt];
      // Written for every code, so neither a source's alpha nor the unused X byte reaches the
      // picture.
      out[4 * x + 3] = 255;
    }
  }
  return buildFrame(std::move(buffer), frame, kQELNDIPixelFormatRGB, 8);
}

// The last step of all four conversions; it takes over the caller's reference to the filled
// buffer.
QELNDIVideoFrame QELNDIVideoFrameConverter::buildFrame(std::shared_ptr<pf::PixelBuffer> buffer,
                                                       const pf::NDIVideoFrameV2& frame, std::int32_t ndiPixelFormat,
                                                       std::int32_t bitDepth) const {
  const FormatFacts facts = formatFacts(frame.fourCC);
  QELNDIVideoFrame result;
  result.alphaDiscarded = facts.alphaDiscarded;
  result.width = frame.width;
  result.height = frame.height;
  result.frameRateN = frame.frameRateNumerator;
  result.frameRateD = frame.frameRateDenominator;
  result.ndiPixelFormat = ndiPixelFormat;
  result.bitDepth = bitDepth;
  result.storageBitDepth = facts.storageBitDepth;
  // Both 0 and the undefined value mean the frame has no time, and the local clock stands in, its
  // count read as nanoseconds.
  if (frame.timestamp != 0 && frame.timestamp != kNDITimeUndefined) {
    result.timestamp = pf::MediaTime(frame.timestamp, kNDITimeScale);
  } else {
    result.timestamp = pf::MediaTime(clocks_.monotonicNow().time_since_epoch().count(), 1'000'000'000);
  }
  result.timecode = smpteTimecodeFromNDI(frame.timecode, frame.frameRateNumerator, frame.frameRateDenominator);
  // The text is copied, so the picture does not point into the runtime's frame. Null and empty
  // text both leave the field unset.
  if (frame.metadata != nullptr && frame.metadata[0] != '\0') result.metadata = std::string(frame.metadata);
  // Must come before the move below, which leaves `buffer` null.
  attachColorMetadataToPixelBuffer(*buffer, result.metadata);
  result.pixelBuffer = std::move(buffer);
  return result;
}

// The last rejected code is kept, so releasing the pools does not cause it to be logged again.
void QELNDIVideoFrameConverter::releasePools() {
  p216Pool_.reset();
  uyvyPool_.reset();
  nv12Pool_.reset();
  bgraPool_.reset();
}

}  // namespace qel::capture
