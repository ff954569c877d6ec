/*
 * Computes frame conversions one sample at a time on the CPU, the plain arithmetic that the
 * vectorised loops have to match. For Y'CbCr output, source texels become integers, the integers
 * gather into weighted sums, and a CodeMap turns each sum into a target code with one rounding
 * division. Scaling, resampling and 10-bit unpacking work instead on float images read through
 * KernelImage::value. The helpers keep no state: textures, raw bytes and parameters all arrive as
 * arguments, and a small class at the end offers the kernels through the FrameKernels interface.
 */
#include "codecs/frame_conversion_kernels.hpp"

#include <algorithm>
#include <cmath>

namespace qel::codecs {

namespace {

// Denominator of float RGB once it is made integer. It has to equal the 65536.0f factor in
// fixedOf, because the code maps divide by it.
constexpr std::int64_t kFloatDenominator = 65536;
constexpr float kFloatClamp = 64.0f;

std::int64_t largestCode(std::uint32_t depth) { return (std::int64_t{1} << depth) - 1; }
// Video-range constants are written for 8 bits and multiplied by this step, which is 1 at depth 8
// and 4 at depth 10: black 16 becomes 64 and the luma span 219 becomes 876. The depth must be at
// least 8, or the shift count goes negative.
std::int64_t codeStep(std::uint32_t depth) { return std::int64_t{1} << (depth - 8); }
std::int64_t neutralCode(std::uint32_t depth) { return std::int64_t{1} << (depth - 1); }

// Reads past the end give 0, so a buffer shorter than its rows decodes to zero bits instead of
// reading outside the span.
std::uint32_t byteAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return offset < bytes.size() ? bytes[offset] : 0u;
}

// Builds the word in little-endian order byte by byte, so neither the host's byte order nor the
// alignment of the offset matters.
std::uint32_t wordAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return byteAt(bytes, offset) | (byteAt(bytes, offset + 1) << 8) | (byteAt(bytes, offset + 2) << 16) |
         (byteAt(bytes, offset + 3) << 24);
}

float unormValue(std::uint16_t code, TexelKind kind) {
  switch (kind) {
    case TexelKind::unorm8: return static_cast<float>(code) / 255.0f;
    case TexelKind::unorm16: return static_cast<float>(code) / 65535.0f;
    case TexelKind::unorm10: return static_cast<float>(code) / 1023.0f;
    // KernelImage::value returns float texels before it calls here, so this case only completes
    // the switch.
    case TexelKind::float32: break;
  }
  return 0.0f;
}

struct YuvCodes {
  std::int64_t y = 0;
  std::int64_t cb = 0;
  std::int64_t cr = 0;
};

// The code of a texture value of a Y'CbCr plane at depth `depth`.
std::int64_t planeCode(float value, std::uint32_t depth) {
  // A 10-bit plane holds its code in the top bits of a 16-bit texel, so the low six bits are
  // dropped; an 8-bit code comes back by undoing the division by 255 and rounding to the nearest
  // integer.
  if (depth == 10) return static_cast<std::int64_t>(tenBitCodeOf(value));
  return static_cast<std::int64_t>(std::floor(value * 255.0f + 0.5f));
}

YuvCodes packedYuvAt(const ConversionParams& p, std::span<const std::uint8_t> bytes, std::int64_t x, std::int64_t y) {
  const auto kind = static_cast<SourceKind>(p.kind);
  if (kind == SourceKind::v210) {
    // Six pixels share four words, 16 bytes, so x / 6 picks the block and x % 6 the pixel in it.
    // For x = 8 that is the block at byte 16 and pixel 2: luma from w1 >> 20, and chroma pair 1
    // from w1 >> 10 and w2.
    const std::uint64_t o = static_cast<std::uint64_t>(y) * p.rowBytes + static_cast<std::uint64_t>(x / 6) * 16;
    const std::uint32_t w0 = wordAt(bytes, o), w1 = wordAt(bytes, o + 4), w2 = wordAt(bytes, o + 8),
                        w3 = wordAt(bytes, o + 12);
    // The shifts leave neighbouring samples in the upper bits; the 0x3FF masks in the return
    // remove them.
    const std::uint32_t ys[6] = {w0 >> 10, w1, w1 >> 20, w2 >> 10, w3, w3 >> 20};
    const std::uint32_t cbs[3] = {w0, w1 >> 10, w2 >> 20};
    const std::uint32_t crs[3] = {w0 >> 20, w2, w3 >> 10};
    const auto i = static_cast<std::size_t>(x % 6);
    return {ys[i] & 0x3FF, cbs[i / 2] & 0x3FF, crs[i / 2] & 0x3FF};
  }
  // Two pixels share four bytes and one chroma pair. The parity of x chooses between the two luma
  // bytes, which sit at offsets 0 and 2 for yuvf and at 1 and 3 in the other order.
  const std::uint64_t o = static_cast<std::uint64_t>(y) * p.rowBytes + static_cast<std::uint64_t>(x / 2) * 4;
  if (kind == SourceKind::yuvf) {
    return {byteAt(bytes, o + ((x & 1) != 0 ? 2 : 0)), byteAt(bytes, o + 1), byteAt(bytes, o + 3)};
  }
  return {byteAt(bytes, o + ((x & 1) != 0 ? 3 : 1)), byteAt(bytes, o), byteAt(bytes, o + 2)};
}

std::int64_t sourceLumaCode(const ConversionParams& p, const ConvertSamplesInputs& in, std::int64_t x, std::int64_t y) {
  if (static_cast<SourceKind>(p.kind) == SourceKind::biPlanar) {
    return planeCode(in.texture0->value(static_cast<int>(x), static_cast<int>(y), 0), p.sd);
  }
  return packedYuvAt(p, in.bytes, x, y).y;
}

// Takes the position in luma coordinates for both kinds of source. Bi-planar chroma divides it by
// the source's subsampling factors, while packed rows find the pair that x falls in, so callers
// never compute chroma indices themselves.
void sourceChromaCodes(const ConversionParams& p, const ConvertSamplesInputs& in, std::int64_t x, std::int64_t y,
                       std::int64_t& cb, std::int64_t& cr) {
  if (static_cast<SourceKind>(p.kind) == SourceKind::biPlanar) {
    const int cx = static_cast<int>(x / p.sh), cy = static_cast<int>(y / p.sv);
    cb = planeCode(in.texture1->value(cx, cy, 0), p.sd);
    cr = planeCode(in.texture1->value(cx, cy, 1), p.sd);
    return;
  }
  const auto codes = packedYuvAt(p, in.bytes, x, y);
  cb = codes.cb;
  cr = codes.cr;
}

// ---- RGB sources ----

struct RgbFloat {
  float r = 0, g = 0, b = 0;
};
struct RgbFixed {
  std::int64_t r = 0, g = 0, b = 0;
};

// Rounds to the nearest 1/65536, so 0.5 becomes 32768. Clamping to ±64 first lets values outside 0
// to 1 through, yet bounds the result to 2^22 in magnitude, which keeps the weighted sums and
// their products with the code map factors well inside 64 bits.
std::int64_t fixedOf(float value) {
  const float clamped = std::clamp(value, -kFloatClamp, kFloatClamp);
  return static_cast<std::int64_t>(std::floor(clamped * 65536.0f + 0.5f));
}

// RGB texel as floats at a position already inside the input.
RgbFloat rgbFloatAt(const ConversionParams& p, const ConvertSamplesInputs& in, int x, int y) {
  if (static_cast<SourceKind>(p.kind) == SourceKind::rgb10Bytes) {
    // Red lies in bits 20 to 29, green in 10 to 19 and blue in 0 to 9; the top two bits are
    // ignored.
    const std::uint32_t word = wordAt(in.bytes, static_cast<std::uint64_t>(y) * p.rowBytes + 4ull * x);
    return {static_cast<float>((word >> 20) & 0x3FF) / 1023.0f, static_cast<float>((word >> 10) & 0x3FF) / 1023.0f,
            static_cast<float>(word & 0x3FF) / 1023.0f};
  }
  const KernelImage& image = *in.texture0;
  return {image.value(x, y, 0), image.value(x, y, 1), image.value(x, y, 2)};
}

// Repeats the edge texel for positions outside the image. The size must be at least 1, since
// std::clamp needs its upper bound not to lie below its lower one.
int clampIndex(std::int64_t value, std::uint32_t size) {
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, static_cast<std::int64_t>(size) - 1));
}

// The RGB of texture 0 (or the 'l10r' bytes) under output position (x, y)
// as integers over `q`.
RgbFixed scaledRgbAt(const ConversionParams& p, const ConvertSamplesInputs& in, std::int64_t x, std::int64_t y,
                     std::int64_t& q) {
  // At equal sizes the stored codes are used as they are, over 1023 or 255, so no interpolation
  // error enters. Which q is set depends only on the parameters, so all taps of one chroma sample
  // share it and their sums can be added.
  const bool unscaled = p.width == p.outWidth && p.height == p.outHeight;
  if (unscaled) {
    const int ix = clampIndex(x, p.width), iy = clampIndex(y, p.height);
    if (static_cast<SourceKind>(p.kind) == SourceKind::rgb10Bytes) {
      const std::uint32_t word = wordAt(in.bytes, static_cast<std::uint64_t>(iy) * p.rowBytes + 4ull * ix);
      q = 1023;
      return {(word >> 20) & 0x3FF, (word >> 10) & 0x3FF, word & 0x3FF};
    }
    const RgbFloat v = rgbFloatAt(p, in, ix, iy);
    if (p.sd == 8) {
      q = 255;
      return {static_cast<std::int64_t>(std::floor(v.r * 255.0f + 0.5f)),
              static_cast<std::int64_t>(std::floor(v.g * 255.0f + 0.5f)),
              static_cast<std::int64_t>(std::floor(v.b * 255.0f + 0.5f))};
    }
    q = kFloatDenominator;
    return {fixedOf(v.r), fixedOf(v.g), fixedOf(v.b)};
  }
  // Bilinear, with output and input pixel centres aligned.
  const float lx = (static_cast<float>(x) + 0.5f) * static_cast<float>(p.width) / static_cast<float>(p.outWidth) - 0.5f;
  const float ly =
      (static_cast<float>(y) + 0.5f) * static_cast<float>(p.height) / static_cast<float>(p.outHeight) - 0.5f;
  // The fractions are taken before the indices are clamped. Enlarging width 2 to 4, column 0 maps
  // to -0.25: the base is -1, both neighbours clamp to column 0, and the blend gives the edge
  // texel unchanged.
  const float bx = std::floor(lx), by = std::floor(ly);
  const float fx = lx - bx, fy = ly - by;
  const auto x0 = static_cast<std::int64_t>(bx), y0 = static_cast<std::int64_t>(by);
  const RgbFloat c00 = rgbFloatAt(p, in, clampIndex(x0, p.width), clampIndex(y0, p.height));
  const RgbFloat c10 = rgbFloatAt(p, in, clampIndex(x0 + 1, p.width), clampIndex(y0, p.height));
  const RgbFloat c01 = rgbFloatAt(p, in, clampIndex(x0, p.width), clampIndex(y0 + 1, p.height));
  const RgbFloat c11 = rgbFloatAt(p, in, clampIndex(x0 + 1, p.width), clampIndex(y0 + 1, p.height));
  const auto mix2 = [&](float a, float b, float c, float d) {
    const float top = a * (1.0f - fx) + b * fx;
    const float bottom = c * (1.0f - fx) + d * fx;
    return top * (1.0f - fy) + bottom * fy;
  };
  q = kFloatDenominator;
  return {fixedOf(mix2(c00.r, c10.r, c01.r, c11.r)), fixedOf(mix2(c00.g, c10.g, c01.g, c11.g)),
          fixedOf(mix2(c00.b, c10.b, c01.b, c11.b))};
}

// The three weights sum to 10000, so white (q, q, q) gives 10000·q, the denominator rgbLumaCodeMap
// uses.
std::int64_t lumaSum(const MatrixWeights& k, const RgbFixed& rgb) { return k.kr * rgb.r + k.kg * rgb.g + k.kb * rgb.b; }

void convertRgbSample(const ConversionParams& p, const ConvertSamplesInputs& in, std::int64_t x, std::int64_t y,
                      ConvertedPlanes& out) {
  const MatrixWeights k = matrixWeights(p.matrix);
  std::int64_t q = 0;
  const RgbFixed rgb = scaledRgbAt(p, in, x, y, q);
  out.luma[static_cast<std::size_t>(y * out.lumaWidth + x)] =
      static_cast<std::uint16_t>(rgbLumaCodeMap(p, q).apply(lumaSum(k, rgb)));
  // The caller visits each luma position once, and (x, y) doubles as a chroma index while it lies
  // inside the smaller plane. Later positions write luma only.
  if (x >= out.chromaWidth || y >= out.chromaHeight) return;
  std::int64_t cbSum = 0, crSum = 0, weights = 0;
  // Here texture 1 is read directly at the chroma position, one RGB texel per sample, so the
  // weight is 1 and q must change to the float denominator, whatever the luma read above had set.
  if (p.pad == 1) {
    const KernelImage& chroma = *in.texture1;
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    const RgbFixed c{fixedOf(chroma.value(ix, iy, 0)), fixedOf(chroma.value(ix, iy, 1)),
                     fixedOf(chroma.value(ix, iy, 2))};
    const std::int64_t ys = lumaSum(k, c);
    cbSum = 10000 * c.b - ys;
    crSum = 10000 * c.r - ys;
    weights = 1;
    q = kFloatDenominator;
  } else {
    const bool threeTaps = p.th > 1;
    for (std::int64_t dy = 0; dy < static_cast<std::int64_t>(p.tv); ++dy) {
      for (std::int64_t dx = threeTaps ? -1 : 0; dx <= (threeTaps ? 1 : 0); ++dx) {
        // Halving weighs columns 1, 2, 1 around the even column; otherwise the single column has
        // weight 2. With two rows the total is 8 or 4, and the map divides by the accumulated
        // weight, so the sum needs no rounding of its own.
        const std::int64_t w = threeTaps ? (dx == 0 ? 2 : 1) : 2;
        // At x = 0 the left tap falls on column -1 and is clamped to 0, so the edge column counts
        // three times out of four there.
        const std::int64_t sx = std::clamp<std::int64_t>(x * p.th + dx, 0, static_cast<std::int64_t>(p.outWidth) - 1);
        const std::int64_t sy = y * p.tv + dy;
        const RgbFixed c = scaledRgbAt(p, in, sx, sy, q);
        const std::int64_t ys = lumaSum(k, c);
        cbSum += w * (10000 * c.b - ys);
        crSum += w * (10000 * c.r - ys);
        weights += w;
      }
    }
  }
  // Cb and Cr are interleaved, so each chroma sample takes two entries.
  const auto at = static_cast<std::size_t>(2 * (y * out.chromaWidth + x));
  out.chroma[at] = static_cast<std::uint16_t>(rgbChromaCodeMap(p, q, weights, false).apply(cbSum));
  out.chroma[at + 1] = static_cast<std::uint16_t>(rgbChromaCodeMap(p, q, weights, true).apply(crSum));
}

// Does not scale: the output luma position is also the source position. Only the chroma grid may
// change between source and target.
void convertYuvSample(const ConversionParams& p, const ConvertSamplesInputs& in, std::int64_t x, std::int64_t y,
                      ConvertedPlanes& out) {
  out.luma[static_cast<std::size_t>(y * out.lumaWidth + x)] =
      static_cast<std::uint16_t>(lumaCodeMap(p).apply(sourceLumaCode(p, in, x, y)));
  if (x >= out.chromaWidth || y >= out.chromaHeight) return;
  // Only a target coarser than the source filters. From sh = 1 to th = 2 the ratio is 2 and three
  // taps are used; from sh = 2 to th = 1 it is 0, raised to 1, and output columns 0 and 1 both
  // read source chroma column 0.
  const bool threeTaps = std::max<std::uint32_t>(p.th / p.sh, 1) > 1;
  const std::int64_t rows = std::max<std::uint32_t>(p.tv / p.sv, 1);
  std::int64_t cbSum = 0, crSum = 0, weights = 0;
  for (std::int64_t dy = 0; dy < rows; ++dy) {
    for (std::int64_t dx = threeTaps ? -1 : 0; dx <= (threeTaps ? 1 : 0); ++dx) {
      const std::int64_t w = threeTaps ? (dx == 0 ? 2 : 1) : 2;
      // Stepping by p.sh in luma coordinates moves exactly one source chroma column per tap.
      const std::int64_t sx = std::clamp<std::int64_t>(x * p.th + dx * p.sh, 0, static_cast<std::int64_t>(p.width) - 1);
      const std::int64_t sy = y * p.tv + dy * p.sv;
      std::int64_t cb = 0, cr = 0;
      sourceChromaCodes(p, in, sx, sy, cb, cr);
      cbSum += w * cb;
      crSum += w * cr;
      weights += w;
    }
  }
  const CodeMap map = chromaCodeMap(p, weights);
  const auto at = static_cast<std::size_t>(2 * (y * out.chromaWidth + x));
  out.chroma[at] = static_cast<std::uint16_t>(map.apply(cbSum));
  out.chroma[at + 1] = static_cast<std::uint16_t>(map.apply(crSum));
}

float clampedRead(const KernelImage& input, int x, int y, int channel) { return input.value(x, y, channel); }

}  // namespace

// ---- KernelImage ----

KernelImage KernelImage::makeCodes(TexelKind kind, int width, int height, int channels) {
  KernelImage image{width, height, channels, kind, {}, {}};
  image.codes.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * channels, 0);
  return image;
}

KernelImage KernelImage::makeFloats(int width, int height, int channels) {
  KernelImage image{width, height, channels, TexelKind::float32, {}, {}};
  image.floats.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * channels, 0.0f);
  return image;
}

// Positions outside the image give 0 in every channel, including the fourth. Kernels that want the
// edge repeated must clamp the position before calling.
float KernelImage::value(int x, int y, int channel) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0.0f;
  // As GL reads a texture without the channel: (0, 0, 0, 1).
  if (channel >= channels) return channel == 3 ? 1.0f : 0.0f;
  const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
                      static_cast<std::size_t>(channels) +
                  static_cast<std::size_t>(channel);
  if (kind == TexelKind::float32) return floats[at];
  return unormValue(codes[at], kind);
}

// ---- Arithmetic ----

MatrixWeights matrixWeights(std::uint32_t matrix) {
  switch (matrix) {
    case 1: return {2990, 5870, 1140};
    case 2: return {2627, 6780, 593};
    default: return {2126, 7152, 722};
  }
}

namespace {
// Full range allows every code. Video range is clipped to 1 to 254 at 8 bits and 4 to 1019 at 10
// bits, not to the nominal 16 to 235, so values slightly beyond black and white survive.
void setTargetBounds(CodeMap& map, const ConversionParams& p) {
  map.low = p.tf != 0 ? 0 : codeStep(p.td);
  map.high = p.tf != 0 ? largestCode(p.td) : largestCode(p.td) - codeStep(p.td);
}
}  // namespace

// Shifts the source's black to zero, rescales by numerator / denominator, then adds the target's
// black. From 8-bit video to 10-bit full range, code 126 gives 110·1023/219, about 513.8, which
// rounds to 514.
CodeMap lumaCodeMap(const ConversionParams& p) {
  CodeMap map;
  map.bias = p.sf != 0 ? 0 : 16 * codeStep(p.sd);
  map.denominator = p.sf != 0 ? largestCode(p.sd) : 219 * codeStep(p.sd);
  map.add = p.tf != 0 ? 0 : 16 * codeStep(p.td);
  map.numerator = p.tf != 0 ? largestCode(p.td) : 219 * codeStep(p.td);
  setTargetBounds(map, p);
  return map;
}

// Takes the weighted sum of codes rather than their average, so bias and denominator grow with the
// weights. From 8-bit to 10-bit video with weight 8, eight times 240 is 1920; less 1024, times
// 896/1792, that is 448, and adding 512 gives 960.
CodeMap chromaCodeMap(const ConversionParams& p, std::int64_t weights) {
  CodeMap map;
  map.bias = weights * neutralCode(p.sd);
  map.denominator = weights * (p.sf != 0 ? largestCode(p.sd) : 224 * codeStep(p.sd));
  map.add = neutralCode(p.td);
  map.numerator = p.tf != 0 ? largestCode(p.td) : 224 * codeStep(p.td);
  setTargetBounds(map, p);
  return map;
}

CodeMap rgbLumaCodeMap(const ConversionParams& p, std::int64_t q) {
  CodeMap map;
  map.denominator = 10000 * q;
  map.add = p.tf != 0 ? 0 : 16 * codeStep(p.td);
  map.numerator = p.tf != 0 ? largestCode(p.td) : 219 * codeStep(p.td);
  setTargetBounds(map, p);
  return map;
}

CodeMap rgbChromaCodeMap(const ConversionParams& p, std::int64_t q, std::int64_t weights, bool red) {
  const MatrixWeights k = matrixWeights(p.matrix);
  CodeMap map;
  // The largest blue difference is (10000 − kb)·q per unit of weight, and the factor 2 maps it to
  // one half. Pure blue in 8-bit video range thus adds 224/2 = 112 to 128 and lands on 240.
  map.denominator = weights * 2 * q * (10000 - (red ? k.kr : k.kb));
  map.add = neutralCode(p.td);
  map.numerator = p.tf != 0 ? largestCode(p.td) : 224 * codeStep(p.td);
  setTargetBounds(map, p);
  return map;
}

// Rebuilds the 16-bit texel, then drops its low six bits: code 512 is stored as 32768, and 32768 /
// 64 gives 512 again.
float tenBitCodeOf(float value) { return std::floor(std::floor(value * 65535.0f + 0.5f) / 64.0f); }

std::uint16_t storeUnorm(float value, TexelKind kind) {
  const float largest = kind == TexelKind::unorm8 ? 255.0f : (kind == TexelKind::unorm10 ? 1023.0f : 65535.0f);
  const float clamped = std::clamp(value, 0.0f, 1.0f);
  return static_cast<std::uint16_t>(std::floor(clamped * largest + 0.5f));
}

// ---- Kernels ----

void convertSamplesReference(const ConversionParams& p, const ConvertSamplesInputs& in, ConvertedPlanes& out) {
  out.lumaWidth = static_cast<int>(p.outWidth);
  out.lumaHeight = static_cast<int>(p.outHeight);
  // The max avoids a division by zero when a factor is 0. The division rounds down, so an odd
  // width of 5 with a factor of 2 has two chroma columns.
  out.chromaWidth = static_cast<int>(p.outWidth / std::max(p.th, 1u));
  out.chromaHeight = static_cast<int>(p.outHeight / std::max(p.tv, 1u));
  out.luma.assign(static_cast<std::size_t>(out.lumaWidth) * out.lumaHeight, 0);
  out.chroma.assign(static_cast<std::size_t>(out.chromaWidth) * out.chromaHeight * 2, 0);
  const auto kind = static_cast<SourceKind>(p.kind);
  const bool rgb = kind == SourceKind::rgb10Bytes || kind == SourceKind::rgbTexture;
  for (std::int64_t y = 0; y < out.lumaHeight; ++y) {
    for (std::int64_t x = 0; x < out.lumaWidth; ++x) {
      if (rgb) {
        convertRgbSample(p, in, x, y, out);
      } else {
        convertYuvSample(p, in, x, y, out);
      }
    }
  }
}

KernelImage resampleReference(const KernelImage& input, int outWidth, int outHeight, const ResampleAxis& axis,
                              bool vertical) {
  KernelImage out = KernelImage::makeFloats(outWidth, outHeight, 4);
  // A tent filter as wide as the scale when shrinking, and never narrower than 1, so enlarging is
  // linear interpolation and at least one tap always has a positive weight.
  const float support = std::max(axis.scale, 1.0f);
  for (int y = 0; y < outHeight; ++y) {
    for (int x = 0; x < outWidth; ++x) {
      const int position = vertical ? y : x;
      const float centre = static_cast<float>(position) * axis.scale + axis.offset;
      float sum[4] = {0, 0, 0, 0};
      float total = 0.0f;
      // With scale 2 and offset 0.5, position 0 has its centre at 0.5 and takes t = -1 to 2 with
      // weights 0.25, 0.75, 0.75, 0.25. They total 2, which is why the sum is divided by total
      // below.
      for (int t = static_cast<int>(std::floor(centre - support)) + 1; static_cast<float>(t) < centre + support; ++t) {
        const float weight = std::max(1.0f - std::fabs(static_cast<float>(t) - centre) / support, 0.0f);
        // Only the index is clamped, not t, so taps beyond the edge keep their weight and count
        // towards the edge texel.
        const int index = std::clamp(t, 0, axis.limit);
        for (int c = 0; c < 4; ++c) {
          float value = vertical ? clampedRead(input, x, index, c) : clampedRead(input, index, y, c);
          if ((axis.mode & kResampleReadTenBitCodes) != 0) value = tenBitCodeOf(value);
          sum[c] = sum[c] + weight * value;
        }
        total = total + weight;
      }
      for (int c = 0; c < 4; ++c) {
        float result = sum[c] / total;
        const bool video = (axis.mode & kResampleVideoRange) != 0;
        // Rounds to a whole 10-bit code and puts it back in the top bits of a 16-bit texel, the
        // inverse of tenBitCodeOf. This expects sums on the 0 to 1023 scale, as the ten-bit read
        // mode produces.
        if ((axis.mode & kResampleStoreTenBitCodes) != 0) {
          result =
              std::floor(std::clamp(result, video ? 4.0f : 0.0f, video ? 1019.0f : 1023.0f) + 0.5f) * 64.0f / 65535.0f;
        }
        if ((axis.mode & kResampleClampNormalized) != 0) {
          result = std::clamp(result, video ? 1.0f / 255.0f : 0.0f, video ? 254.0f / 255.0f : 1.0f);
        }
        out.floats[(static_cast<std::size_t>(y) * outWidth + x) * 4 + c] = result;
      }
    }
  }
  return out;
}

KernelImage scaleSamplesReference(const KernelImage& input, int outWidth, int outHeight, bool tenBit) {
  KernelImage out = KernelImage::makeFloats(outWidth, outHeight, 4);
  for (int y = 0; y < outHeight; ++y) {
    for (int x = 0; x < outWidth; ++x) {
      const float lx =
          (static_cast<float>(x) + 0.5f) * static_cast<float>(input.width) / static_cast<float>(outWidth) - 0.5f;
      const float ly =
          (static_cast<float>(y) + 0.5f) * static_cast<float>(input.height) / static_cast<float>(outHeight) - 0.5f;
      const float bx = std::floor(lx), by = std::floor(ly);
      const float fx = lx - bx, fy = ly - by;
      const int x0 = std::clamp(static_cast<int>(bx), 0, input.width - 1);
      const int x1 = std::clamp(static_cast<int>(bx) + 1, 0, input.width - 1);
      const int y0 = std::clamp(static_cast<int>(by), 0, input.height - 1);
      const int y1 = std::clamp(static_cast<int>(by) + 1, 0, input.height - 1);
      for (int c = 0; c < 4; ++c) {
        float a = input.value(x0, y0, c), b = input.value(x1, y0, c);
        float d = input.value(x0, y1, c), e = input.value(x1, y1, c);
        // Converting before blending makes the interpolation run on whole codes, as the hidden low
        // six bits of the texels would otherwise leak into the result.
        if (tenBit) {
          a = tenBitCodeOf(a);
          b = tenBitCodeOf(b);
          d = tenBitCodeOf(d);
          e = tenBitCodeOf(e);
        }
        const float top = a * (1.0f - fx) + b * fx;
        const float bottom = d * (1.0f - fx) + e * fx;
        float result = top * (1.0f - fy) + bottom * fy;
        if (tenBit) result = std::clamp(std::floor(result + 0.5f), 0.0f, 1023.0f) * 64.0f / 65535.0f;
        out.floats[(static_cast<std::size_t>(y) * outWidth + x) * 4 + c] = result;
      }
    }
  }
  return out;
}

// Rows start rowBytes apart, so padding after the last pixel is skipped. Alpha is set to 1 because
// the two spare bits are not read.
KernelImage unpackRgb10Reference(std::span<const std::uint8_t> bytes, std::uint32_t rowBytes, int width, int height) {
  KernelImage out = KernelImage::makeFloats(width, height, 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t word = wordAt(bytes, static_cast<std::uint64_t>(y) * rowBytes + 4ull * x);
      float* texel = &out.floats[(static_cast<std::size_t>(y) * width + x) * 4];
      texel[0] = static_cast<float>((word >> 20) & 0x3FF) / 1023.0f;
      texel[1] = static_cast<float>((word >> 10) & 0x3FF) / 1023.0f;
      texel[2] = static_cast<float>(word & 0x3FF) / 1023.0f;
      texel[3] = 1.0f;
    }
  }
  return out;
}

KernelImage unpackRgb10SurfaceReference(const KernelImage& surface) {
  KernelImage out = KernelImage::makeFloats(surface.width, surface.height, 4);
  for (int y = 0; y < surface.height; ++y) {
    for (int x = 0; x < surface.width; ++x) {
      float* texel = &out.floats[(static_cast<std::size_t>(y) * surface.width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        // Snaps each channel to the nearest multiple of 1/1023, so a surface read gives the same
        // floats as unpacking the words from bytes.
        texel[c] = std::floor(surface.value(x, y, c) * 1023.0f + 0.5f) / 1023.0f;
      }
      texel[3] = 1.0f;
    }
  }
  return out;
}

namespace {

// Adapts the functions above to the interface. Each method returns a value, so the empty optional
// the interface permits does not arise here, and the object has no fields to share between calls.
class ReferenceFrameKernels final : public FrameKernels {
 public:
  std::optional<ConvertedPlanes> convertSamples(const ConversionParams& params,
                                                const ConvertSamplesInputs& inputs) override {
    ConvertedPlanes out;
    convertSamplesReference(params, inputs, out);
    return out;
  }
  std::optional<KernelImage> resample(const KernelImage& input, int outWidth, int outHeight,
                                      const ResampleAxis& horizontal, const ResampleAxis& vertical) override {
    // The horizontal pass keeps the input height, and the vertical pass then reads its float
    // output. Each axis carries its own mode, so reading or storing 10-bit codes can be chosen
    // separately for each pass.
    const KernelImage across = resampleReference(input, outWidth, input.height, horizontal, false);
    return resampleReference(across, outWidth, outHeight, vertical, true);
  }
  std::optional<KernelImage> scaleSamples(const KernelImage& input, int outWidth, int outHeight, bool tenBit) override {
    return scaleSamplesReference(input, outWidth, outHeight, tenBit);
  }
  std::optional<KernelImage> unpackRgb10(std::span<const std::uint8_t> bytes, std::uint32_t rowBytes, int width,
                                         int height) override {
    return unpackRgb10Reference(bytes, rowBytes, width, height);
  }
  std::optional<KernelImage> unpackRgb10Surface(const KernelImage& surface) override {
    return unpackRgb10SurfaceReference(surface);
  }
};

}  // namespace

std::unique_ptr<FrameKernels> makeReferenceFrameKernels() { return std::make_unique<ReferenceFrameKernels>(); }

}  // namespace qel::codecs
