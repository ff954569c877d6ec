#include "capture/decklink/rec601_rgb_converter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace qel::capture {

namespace {

namespace pf = platform;

constexpr int kFractionBits = 20;
constexpr double kKr = 0.299, kKb = 0.114, kKg = 1.0 - kKr - kKb;

// Per-channel weights for one output depth: code = Σ weight × input code +
// offset, all in 20-bit fixed point, the offset carrying the + 0.5.
struct Rec601Weights {
  std::array<std::int32_t, 3> y{}, cb{}, cr{};
  std::int32_t yOffset = 0, chromaOffset = 0, maximum = 0;
};

std::int32_t fixedPoint(double value) {
  return static_cast<std::int32_t>(std::lround(std::ldexp(value, kFractionBits)));
}

// Input codes run from inputBlack (black) over inputRange (to white);
// outputBits: 10 or 8.
Rec601Weights makeWeights(double inputBlack, double inputRange, int outputBits) {
  const double scale = std::ldexp(1.0, outputBits - 8);
  const double lumaRange = 219 * scale / inputRange, chromaRange = 224 * scale / inputRange;
  const double cbScale = chromaRange / (2 * (1 - kKb)), crScale = chromaRange / (2 * (1 - kKr));
  Rec601Weights w;
  w.y = {fixedPoint(kKr * lumaRange), fixedPoint(kKg * lumaRange), fixedPoint(kKb * lumaRange)};
  w.cb = {fixedPoint(-kKr * cbScale), fixedPoint(-kKg * cbScale), fixedPoint((1 - kKb) * cbScale)};
  w.cr = {fixedPoint((1 - kKr) * crScale), fixedPoint(-kKg * crScale), fixedPoint(-kKb * crScale)};
  // The chroma weights sum to zero, so only luma sees the input's black.
  w.yOffset = fixedPoint(16 * scale + 0.5 - lumaRange * inputBlack);
  w.chromaOffset = fixedPoint(128 * scale + 0.5);
  w.maximum = (1 << outputBits) - 1;
  return w;
}

const Rec601Weights& tenBitWeights() {
  static const Rec601Weights weights = makeWeights(64, 876, 10);
  return weights;
}

const Rec601Weights& eightBitWeights() {
  static const Rec601Weights weights = makeWeights(0, 255, 8);
  return weights;
}

inline std::int32_t code(const std::array<std::int32_t, 3>& weights, std::int32_t offset, std::int32_t r,
                         std::int32_t g, std::int32_t b, std::int32_t maximum) {
  const std::int32_t value = (weights[0] * r + weights[1] * g + weights[2] * b + offset) >> kFractionBits;
  return std::clamp(value, 0, maximum);
}

void convertR210Row(const std::uint8_t* in, std::uint8_t* luma, std::uint8_t* chroma, int width) {
  const Rec601Weights& w = tenBitWeights();
  for (int x = 0; x < width; ++x) {
    const std::uint32_t word = (std::uint32_t(in[4 * x]) << 24) | (std::uint32_t(in[4 * x + 1]) << 16) |
                               (std::uint32_t(in[4 * x + 2]) << 8) | std::uint32_t(in[4 * x + 3]);
    const auto r = static_cast<std::int32_t>((word >> 20) & 0x3FF), g = static_cast<std::int32_t>((word >> 10) & 0x3FF),
               b = static_cast<std::int32_t>(word & 0x3FF);
    const auto y = static_cast<std::uint16_t>(code(w.y, w.yOffset, r, g, b, w.maximum) << 6);
    const auto cb = static_cast<std::uint16_t>(code(w.cb, w.chromaOffset, r, g, b, w.maximum) << 6);
    const auto cr = static_cast<std::uint16_t>(code(w.cr, w.chromaOffset, r, g, b, w.maximum) << 6);
    luma[2 * x] = static_cast<std::uint8_t>(y);
    luma[2 * x + 1] = static_cast<std::uint8_t>(y >> 8);
    chroma[4 * x] = static_cast<std::uint8_t>(cb);
    chroma[4 * x + 1] = static_cast<std::uint8_t>(cb >> 8);
    chroma[4 * x + 2] = static_cast<std::uint8_t>(cr);
    chroma[4 * x + 3] = static_cast<std::uint8_t>(cr >> 8);
  }
}

// redAt, greenAt, blueAt: byte offsets within a four-byte pixel.
void convertRgb8Row(const std::uint8_t* in, std::uint8_t* luma, std::uint8_t* chroma, int width, int redAt, int greenAt,
                    int blueAt) {
  const Rec601Weights& w = eightBitWeights();
  for (int x = 0; x < width; ++x) {
    const std::uint8_t* pixel = in + 4 * x;
    const std::int32_t r = pixel[redAt], g = pixel[greenAt], b = pixel[blueAt];
    luma[x] = static_cast<std::uint8_t>(code(w.y, w.yOffset, r, g, b, w.maximum));
    chroma[2 * x] = static_cast<std::uint8_t>(code(w.cb, w.chromaOffset, r, g, b, w.maximum));
    chroma[2 * x + 1] = static_cast<std::uint8_t>(code(w.cr, w.chromaOffset, r, g, b, w.maximum));
  }
}

}  // namespace

pf::FourCharCode Rec601RgbConverter::outputFormatFor(pf::FourCharCode sourceFormat) {
  if (sourceFormat == pf::kCVPixelFormatType_30RGB) return pf::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange;
  if (sourceFormat == pf::kCVPixelFormatType_32ARGB || sourceFormat == pf::kCVPixelFormatType_32BGRA) {
    return pf::kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange;
  }
  return 0;
}

bool Rec601RgbConverter::convert(const pf::PixelBuffer& source, pf::PixelBuffer& destination) {
  const pf::FourCharCode format = source.pixelFormat();
  const pf::FourCharCode output = outputFormatFor(format);
  if (output == 0 || destination.pixelFormat() != output || destination.width() != source.width() ||
      destination.height() != source.height()) {
    return false;
  }
  const int width = source.width();
  for (int y = 0; y < source.height(); ++y) {
    const std::uint8_t* in = source.row(0, y).data();
    std::uint8_t* luma = destination.row(0, y).data();
    std::uint8_t* chroma = destination.row(1, y).data();
    if (format == pf::kCVPixelFormatType_30RGB) {
      convertR210Row(in, luma, chroma, width);
    } else if (format == pf::kCVPixelFormatType_32ARGB) {
      convertRgb8Row(in, luma, chroma, width, 1, 2, 3);
    } else {
      convertRgb8Row(in, luma, chroma, width, 2, 1, 0);
    }
  }
  return true;
}

}  // namespace qel::capture
