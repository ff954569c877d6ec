/*
 * Turns rows of packed RGB into a luma plane and an interleaved Cb/Cr plane with integer weights.
 * makeWeights derives the weights once per output depth, and two function statics keep them for
 * later calls. convert checks formats and sizes against outputFormatFor, then hands each row to
 * one of two row bodies. Each body is built twice, for the baseline processor and for AVX2, from
 * the same source, so a change to a body reaches both builds.
 */
#include "capture/decklink/rec601_rgb_converter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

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

// Scales by 2^20 and rounds to nearest: 0.299 becomes 313524. The value must stay below 2048 in
// size to fit 32 bits; the largest used here is the 10-bit chroma offset, 512.5, which becomes
// 537395200.
std::int32_t fixedPoint(double value) {
  return static_cast<std::int32_t>(std::lround(std::ldexp(value, kFractionBits)));
}

// Input codes run from inputBlack (black) over inputRange (to white);
// outputBits: 10 or 8.
Rec601Weights makeWeights(double inputBlack, double inputRange, int outputBits) {
  const double scale = std::ldexp(1.0, outputBits - 8);
  // For 10 bits the luma factor is 219 × 4 / 876 = 1, so grey codes pass unchanged; for 8 bits it
  // is 219 / 255, so white at 255 lands on 16 + 219 = 235.
  const double lumaRange = 219 * scale / inputRange, chromaRange = 224 * scale / inputRange;
  // B' − Y' spans ±(1 − kKb) = ±0.886, so dividing by twice that lets pure blue reach exactly half
  // the chroma range: 112 above 128 in 8 bits, code 240.
  const double cbScale = chromaRange / (2 * (1 - kKb)), crScale = chromaRange / (2 * (1 - kKr));
  Rec601Weights w;
  w.y = {fixedPoint(kKr * lumaRange), fixedPoint(kKg * lumaRange), fixedPoint(kKb * lumaRange)};
  w.cb = {fixedPoint(-kKr * cbScale), fixedPoint(-kKg * cbScale), fixedPoint((1 - kKb) * cbScale)};
  w.cr = {fixedPoint((1 - kKr) * crScale), fixedPoint(-kKg * crScale), fixedPoint(-kKb * crScale)};
  // The chroma weights sum to zero, so only luma sees the input's black.
  w.yOffset = fixedPoint(16 * scale + 0.5 - lumaRange * inputBlack);
  // The rounded weights may miss a zero sum by up to 1.5 / 2^20; the 0.5 absorbs that, so a grey
  // still gives the neutral code.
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
  // The shift rounds towards minus infinity, which with the 0.5 in the offset rounds to nearest.
  // Full 8-bit red has luma 0.299 × 219 + 16.5 = 81.98, hence code 81.
  const std::int32_t value = (weights[0] * r + weights[1] * g + weights[2] * b + offset) >> kFractionBits;
  return std::clamp(value, 0, maximum);
}

[[gnu::always_inline]] inline void r210RowBody(const std::uint8_t* __restrict in, std::uint8_t* __restrict luma,
                                               std::uint8_t* __restrict chroma, int width) {
  // Plain locals, so that the compiler sees no store of the loop touch them
  // and keeps the loop in vector registers.
  const Rec601Weights& w = tenBitWeights();
  const std::int32_t yr = w.y[0], yg = w.y[1], yb = w.y[2], yo = w.yOffset;
  const std::int32_t br = w.cb[0], bg = w.cb[1], bb = w.cb[2];
  const std::int32_t rr = w.cr[0], rg = w.cr[1], rb = w.cr[2], co = w.chromaOffset;
  for (int x = 0; x < width; ++x) {
    const std::uint8_t* pixel = in + 4 * x;
    // Each pixel is a big-endian word with two unused bits on top, then ten bits each of red,
    // green and blue. White at 940 (0x3AC) in all three is the bytes 3A CE B3 AC.
    const std::int32_t r = ((pixel[0] & 0x3F) << 4) | (pixel[1] >> 4);
    const std::int32_t g = ((pixel[1] & 0x0F) << 6) | (pixel[2] >> 2);
    const std::int32_t b = ((pixel[2] & 0x03) << 8) | pixel[3];
    // The sums peak near 1.09e9, inside 32 bits. Clamping to the whole code range keeps values
    // below black: grey 4 stays 4. The final shift puts the ten bits at the top of a 16-bit
    // sample, so 940 is stored as the bytes 00 EB.
    const std::int32_t y = std::clamp((yr * r + yg * g + yb * b + yo) >> kFractionBits, 0, 1023) << 6;
    const std::int32_t cb = std::clamp((br * r + bg * g + bb * b + co) >> kFractionBits, 0, 1023) << 6;
    const std::int32_t cr = std::clamp((rr * r + rg * g + rb * b + co) >> kFractionBits, 0, 1023) << 6;
    luma[2 * x] = static_cast<std::uint8_t>(y);
    luma[2 * x + 1] = static_cast<std::uint8_t>(y >> 8);
    chroma[4 * x] = static_cast<std::uint8_t>(cb);
    chroma[4 * x + 1] = static_cast<std::uint8_t>(cb >> 8);
    chroma[4 * x + 2] = static_cast<std::uint8_t>(cr);
    chroma[4 * x + 3] = static_cast<std::uint8_t>(cr >> 8);
  }
}

// redAt, greenAt, blueAt: byte offsets within a four-byte pixel.
[[gnu::always_inline]] inline void rgb8RowBody(const std::uint8_t* __restrict in, std::uint8_t* __restrict luma,
                                               std::uint8_t* __restrict chroma, int width, int redAt, int greenAt,
                                               int blueAt) {
  const Rec601Weights w = eightBitWeights();
  for (int x = 0; x < width; ++x) {
    const std::uint8_t* pixel = in + 4 * x;
    const std::int32_t r = pixel[redAt], g = pixel[greenAt], b = pixel[blueAt];
    luma[x] = static_cast<std::uint8_t>(code(w.y, w.yOffset, r, g, b, w.maximum));
    chroma[2 * x] = static_cast<std::uint8_t>(code(w.cb, w.chromaOffset, r, g, b, w.maximum));
    chroma[2 * x + 1] = static_cast<std::uint8_t>(code(w.cr, w.chromaOffset, r, g, b, w.maximum));
  }
}

// The same rows where the processor has AVX2: the integer arithmetic is the
// same, so are the codes; only the multiplies run eight lanes wide.
void convertR210Row(const std::uint8_t* in, std::uint8_t* luma, std::uint8_t* chroma, int width) {
  r210RowBody(in, luma, chroma, width);
}
// The body has to be inlined here to be compiled for AVX2; as a separate function it would keep
// the baseline target. Call this only after rec601HasAvx2 returns true, since other processors
// fault on the instructions.
__attribute__((target("avx2"))) void convertR210RowAvx2(const std::uint8_t* in, std::uint8_t* luma,
                                                        std::uint8_t* chroma, int width) {
  r210RowBody(in, luma, chroma, width);
}
void convertRgb8Row(const std::uint8_t* in, std::uint8_t* luma, std::uint8_t* chroma, int width, int redAt, int greenAt,
                    int blueAt) {
  rgb8RowBody(in, luma, chroma, width, redAt, greenAt, blueAt);
}
__attribute__((target("avx2"))) void convertRgb8RowAvx2(const std::uint8_t* in, std::uint8_t* luma,
                                                        std::uint8_t* chroma, int width, int redAt, int greenAt,
                                                        int blueAt) {
  rgb8RowBody(in, luma, chroma, width, redAt, greenAt, blueAt);
}

bool rec601HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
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
  // Zero is tested first, so that an unreadable source cannot match a destination whose format is
  // also zero. Nothing is written before these checks pass.
  if (output == 0 || destination.pixelFormat() != output || destination.width() != source.width() ||
      destination.height() != source.height()) {
    return false;
  }
  const int width = source.width();
  for (int y = 0; y < source.height(); ++y) {
    const std::uint8_t* in = source.row(0, y).data();
    std::uint8_t* luma = destination.row(0, y).data();
    std::uint8_t* chroma = destination.row(1, y).data();
    const bool wide = rec601HasAvx2();
    // The three numbers are the byte offsets of red, green and blue; the remaining byte, 0 in ARGB
    // and 3 in BGRA, is alpha and is dropped.
    if (format == pf::kCVPixelFormatType_30RGB) {
      (wide ? convertR210RowAvx2 : convertR210Row)(in, luma, chroma, width);
    } else if (format == pf::kCVPixelFormatType_32ARGB) {
      (wide ? convertRgb8RowAvx2 : convertRgb8Row)(in, luma, chroma, width, 1, 2, 3);
    } else {
      (wide ? convertRgb8RowAvx2 : convertRgb8Row)(in, luma, chroma, width, 2, 1, 0);
    }
  }
  return true;
}

}  // namespace qel::capture
