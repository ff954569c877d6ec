/*
 * Converts a pixel buffer to RGBA one pixel at a time. fromPixelBuffer asks isReadable about the
 * format, then takes each pixel from readRGB or readYCbCr as a sample on the 8-bit scale, so one
 * set of range and matrix formulas serves 8-bit and 10-bit input. isReadable and the readers must
 * be changed together: a format it admits needs a matching branch. A row too short for one of its
 * pixels makes the whole result none, not a partial picture.
 */
#include "capture/decklink/qel_gpu_preview_image.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::capture {

namespace p = platform;

namespace {

// Samples scaled to 8-bit codes (10-bit codes divided by 4).
struct PreviewSample {
  double a = 0, b = 0, c = 0;  // Y' Cb Cr, or R G B
};

struct PreviewMatrix {
  double kr = 0.2126;
  double kb = 0.0722;
};

PreviewMatrix previewMatrixOf(const p::PixelBuffer& buffer) {
  const auto named = buffer.attachments().text(p::kCVImageBufferYCbCrMatrixKey);
  if (named == p::kCVImageBufferYCbCrMatrix_ITU_R_601_4) return {0.299, 0.114};
  if (named == p::kCVImageBufferYCbCrMatrix_ITU_R_2020) return {0.2627, 0.0593};
  return {};
}

// The clamp must come before the cast: 1.2 would give 306 and wrap to 50 in eight bits. Halves
// round up, so 0.5 gives 127.5 and then 128.
std::uint8_t previewCode(double value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

// Chroma is taken from the nearest stored sample without interpolation, so neighbouring pixels
// share it.
std::optional<PreviewSample> readYCbCr(const p::PixelBuffer& buffer, int x, int y) {
  const p::PixelFormatInfo& info = buffer.formatInfo();
  const auto row = buffer.row(0, y);
  if (info.storage == p::SampleStorage::v210) {
    // A v210 group packs 6 pixels into 16 bytes. For x = 8 that is the group at byte 16, with luma
    // y[2] and chroma pair 1.
    const std::size_t at = static_cast<std::size_t>(x / p::kV210GroupPixels) * p::kV210GroupBytes;
    if (at + p::kV210GroupBytes > row.size()) return std::nullopt;
    const auto group = p::unpackV210Group(row.subspan(at).first<p::kV210GroupBytes>());
    const int i = x % p::kV210GroupPixels;
    return PreviewSample{group.y[i] / 4.0, group.cb[i / 2] / 4.0, group.cr[i / 2] / 4.0};
  }
  if (info.planeCount == 1) {  // '2vuy': Cb Y'0 Cr Y'1
    // Two pixels share four bytes. For x = 5 the group starts at 8: luma at 11, Cb at 8, Cr at 10.
    const std::size_t at = static_cast<std::size_t>(x / 2) * 4;
    if (at + 4 > row.size()) return std::nullopt;
    return PreviewSample{double(row[at + 1 + 2 * (x % 2)]), double(row[at]), double(row[at + 2])};
  }
  const auto& chromaPlane = info.planes[1];
  // With a height divisor of 2, luma rows 0 and 1 both read chroma row 0.
  const auto chroma = buffer.row(1, y / chromaPlane.heightDivisor);
  const std::size_t cx = static_cast<std::size_t>(x / chromaPlane.widthDivisor);
  if (info.storage == p::SampleStorage::high10In16) {
    // Two bytes per luma sample, four per Cb and Cr pair. For x = 3 and a width divisor of 2, luma
    // is at byte 6, Cb at 4 and Cr at 6.
    if (2 * x + 2 > int(row.size()) || 4 * cx + 4 > chroma.size()) return std::nullopt;
    return PreviewSample{p::loadHigh10(row.data() + 2 * x) / 4.0, p::loadHigh10(chroma.data() + 4 * cx) / 4.0,
                         p::loadHigh10(chroma.data() + 4 * cx + 2) / 4.0};
  }
  if (x >= int(row.size()) || 2 * cx + 2 > chroma.size()) return std::nullopt;
  return PreviewSample{double(row[x]), double(chroma[2 * cx]), double(chroma[2 * cx + 1])};
}

std::optional<PreviewSample> readRGB(const p::PixelBuffer& buffer, int x, int y) {
  const auto row = buffer.row(0, y);
  const std::size_t at = static_cast<std::size_t>(x) * 4;
  if (at + 4 > row.size()) return std::nullopt;
  switch (buffer.pixelFormat()) {
    case p::kCVPixelFormatType_32BGRA: return PreviewSample{double(row[at + 2]), double(row[at + 1]), double(row[at])};
    case p::kCVPixelFormatType_32ARGB:
      return PreviewSample{double(row[at + 1]), double(row[at + 2]), double(row[at + 3])};
    case p::kCVPixelFormatType_32RGBA: return PreviewSample{double(row[at]), double(row[at + 1]), double(row[at + 2])};
    case p::kCVPixelFormatType_30RGB: {
      const p::Rgb10 pixel = p::unpackR210(row.subspan(at).first<4>());
      return PreviewSample{pixel.red / 4.0, pixel.green / 4.0, pixel.blue / 4.0};
    }
    default: return std::nullopt;
  }
}

// readYCbCr treats any single-plane format other than v210 as '2vuy', so other single-plane
// layouts have to be turned away here.
bool isReadable(const p::PixelBuffer& buffer) {
  const p::PixelFormatInfo& info = buffer.formatInfo();
  if (info.isRGB) {
    return buffer.pixelFormat() == p::kCVPixelFormatType_32BGRA ||
           buffer.pixelFormat() == p::kCVPixelFormatType_32ARGB ||
           buffer.pixelFormat() == p::kCVPixelFormatType_32RGBA || buffer.pixelFormat() == p::kCVPixelFormatType_30RGB;
  }
  if (info.storage == p::SampleStorage::v210) return true;
  if (info.planeCount == 1) return buffer.pixelFormat() == p::kCVPixelFormatType_422YpCbCr8;
  return info.planeCount == 2 &&
         (info.storage == p::SampleStorage::uint8 || info.storage == p::SampleStorage::high10In16);
}

}  // namespace

std::optional<QELGpuPreviewImage> QELGpuPreviewImage::fromPixelBuffer(const p::PixelBuffer& buffer) {
  if (buffer.width() <= 0 || buffer.height() <= 0 || !isReadable(buffer)) return std::nullopt;
  const bool rgb = buffer.formatInfo().isRGB;
  const bool full = buffer.formatInfo().isFullRange;
  const PreviewMatrix m = previewMatrixOf(buffer);
  QELGpuPreviewImage image{buffer.width(), buffer.height(), {}};
  image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  std::uint8_t* out = image.rgba.data();
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x, out += 4) {
      const std::optional<PreviewSample> s = rgb ? readRGB(buffer, x, y) : readYCbCr(buffer, x, y);
      if (!s) return std::nullopt;
      // Final values for RGB input. A 10-bit white of 1023 arrives as 255.75 and ends slightly
      // above 1, which previewCode clamps.
      double r = s->a / 255.0, g = s->b / 255.0, b = s->c / 255.0;
      if (!rgb) {
        // In video range, luma 16 to 235 maps to 0 to 1 and chroma 16 to 240 to -0.5 to 0.5: (235
        // - 16) / 219 = 1 and (240 - 128) / 224 = 0.5.
        const double luma = full ? s->a / 255.0 : (s->a - 16.0) / 219.0;
        const double cb = (s->b - 128.0) / (full ? 255.0 : 224.0);
        const double cr = (s->c - 128.0) / (full ? 255.0 : 224.0);
        r = luma + 2.0 * (1.0 - m.kr) * cr;
        b = luma + 2.0 * (1.0 - m.kb) * cb;
        // Solves luma = kr*r + kg*g + kb*b for green, so red and blue must be computed first and
        // still be unclamped.
        g = (luma - m.kr * r - m.kb * b) / (1.0 - m.kr - m.kb);
      }
      out[0] = previewCode(r);
      out[1] = previewCode(g);
      out[2] = previewCode(b);
      out[3] = 255;
    }
  }
  return image;
}

}  // namespace qel::capture
