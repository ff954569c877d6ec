#include "codecs/frame_conversion_fast_path.hpp"

#include <algorithm>
#include <vector>

namespace qel::codecs {

namespace {

using platform::PixelBuffer;

// The 8- or 10-bit code of sample i of a plane row.
inline std::int32_t loadCode(const std::uint8_t* row, std::size_t i, bool tenBit) {
  if (!tenBit) return row[i];
  return (row[2 * i] | (row[2 * i + 1] << 8)) >> 6;
}

inline void storeCode(std::uint8_t* row, std::size_t i, std::int32_t code, bool tenBit) {
  if (!tenBit) {
    row[i] = static_cast<std::uint8_t>(code);
    return;
  }
  const auto word = static_cast<std::uint16_t>(code << 6);
  row[2 * i] = static_cast<std::uint8_t>(word & 0xFF);
  row[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
}

// apply() over a table of every value v in [0, count).
std::vector<std::uint16_t> tabulate(const CodeMap& map, std::int64_t count) {
  std::vector<std::uint16_t> table(static_cast<std::size_t>(count));
  for (std::int64_t v = 0; v < count; ++v)
    table[static_cast<std::size_t>(v)] = static_cast<std::uint16_t>(map.apply(v));
  return table;
}

bool convertBiPlanar(const ConversionParams& p, const PixelBuffer& source, PixelBuffer& target) {
  const bool sourceTen = p.sd == 10, targetTen = p.td == 10;
  const auto lumaTable = tabulate(lumaCodeMap(p), std::int64_t{1} << p.sd);
  const int width = static_cast<int>(p.outWidth), height = static_cast<int>(p.outHeight);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = source.row(0, y).data();
    std::uint8_t* out = target.row(0, y).data();
    for (int x = 0; x < width; ++x)
      storeCode(out, static_cast<std::size_t>(x), lumaTable[loadCode(in, x, sourceTen)], targetTen);
  }

  const bool threeTaps = std::max<std::uint32_t>(p.th / p.sh, 1) > 1;
  const int rows = static_cast<int>(std::max<std::uint32_t>(p.tv / p.sv, 1));
  const std::int64_t weights = (threeTaps ? 4 : 2) * rows;
  const auto chromaTable = tabulate(chromaCodeMap(p, weights), weights * (std::int64_t{1} << p.sd));
  const int chromaWidth = width / static_cast<int>(p.th), chromaHeight = height / static_cast<int>(p.tv);
  const int sourceChromaWidth = static_cast<int>(p.width / p.sh);
  std::vector<std::int32_t> cb(static_cast<std::size_t>(sourceChromaWidth)), cr(cb.size());
  for (int y = 0; y < chromaHeight; ++y) {
    // Sum the rows first (the vertical filter), then the taps along x.
    std::fill(cb.begin(), cb.end(), 0);
    std::fill(cr.begin(), cr.end(), 0);
    for (int dy = 0; dy < rows; ++dy) {
      const int sy = (y * static_cast<int>(p.tv) + dy * static_cast<int>(p.sv)) / static_cast<int>(p.sv);
      const std::uint8_t* in = source.row(1, sy).data();
      for (int cx = 0; cx < sourceChromaWidth; ++cx) {
        cb[cx] += loadCode(in, 2 * static_cast<std::size_t>(cx), sourceTen);
        cr[cx] += loadCode(in, 2 * static_cast<std::size_t>(cx) + 1, sourceTen);
      }
    }
    std::uint8_t* out = target.row(1, y).data();
    const int step = static_cast<int>(p.th / p.sh);  // source chroma columns per output chroma column
    for (int x = 0; x < chromaWidth; ++x) {
      // Source chroma column of luma position x·th + dx·sh is (x·th)/sh + dx, clamped.
      const int centre = (x * static_cast<int>(p.th)) / static_cast<int>(p.sh);
      std::int32_t sumCb, sumCr;
      if (threeTaps) {
        const int left = std::max(centre - 1, 0), right = std::min(centre + 1, sourceChromaWidth - 1);
        sumCb = cb[left] + 2 * cb[centre] + cb[right];
        sumCr = cr[left] + 2 * cr[centre] + cr[right];
      } else {
        sumCb = 2 * cb[centre];
        sumCr = 2 * cr[centre];
      }
      (void)step;
      storeCode(out, 2 * static_cast<std::size_t>(x), chromaTable[sumCb], targetTen);
      storeCode(out, 2 * static_cast<std::size_t>(x) + 1, chromaTable[sumCr], targetTen);
    }
  }
  return true;
}

// floor(numerator / denominator) for the exact integers these loops make
// (|numerator| < 2^53): an estimate from the reciprocal, then one step of
// correction with exact products, so no division per sample.
inline std::int32_t exactFloorDiv(double numerator, double denominator, double reciprocal) {
  constexpr double offset = 1 << 20;  // keeps the truncating conversion a floor
  double quotient = static_cast<double>(static_cast<std::int32_t>(numerator * reciprocal + offset)) - offset;
  quotient = quotient * denominator > numerator ? quotient - 1.0 : quotient;
  quotient = (quotient + 1.0) * denominator <= numerator ? quotient + 1.0 : quotient;
  return static_cast<std::int32_t>(quotient);
}

bool convertBgra(const ConversionParams& p, const PixelBuffer& source, PixelBuffer& target) {
  const MatrixWeights k = matrixWeights(p.matrix);
  const bool targetTen = p.td == 10;
  const int width = static_cast<int>(p.outWidth), height = static_cast<int>(p.outHeight);
  const CodeMap luma = rgbLumaCodeMap(p, 255);
  const auto kr = static_cast<std::int32_t>(k.kr), kg = static_cast<std::int32_t>(k.kg),
             kb = static_cast<std::int32_t>(k.kb);

  // Per pixel of a row: the luma sum and the two colour-difference terms.
  std::vector<std::int32_t> ySum(static_cast<std::size_t>(width));
  std::vector<std::int32_t> cbTerm(ySum.size()), crTerm(ySum.size());
  std::vector<std::int32_t> cbRows(ySum.size()), crRows(ySum.size());
  std::vector<std::int32_t> lumaCodes(ySum.size());
  const double lumaNumeratorScale = 2.0 * static_cast<double>(luma.numerator);
  const double lumaDenominator = 2.0 * static_cast<double>(luma.denominator);
  const double lumaHalf = static_cast<double>(luma.denominator);
  const double lumaReciprocal = 1.0 / lumaDenominator;

  const bool threeTaps = p.th > 1;
  const int rows = static_cast<int>(p.tv);
  const std::int64_t weights = (threeTaps ? 4 : 2) * rows;
  const CodeMap cbMap = rgbChromaCodeMap(p, 255, weights, false), crMap = rgbChromaCodeMap(p, 255, weights, true);
  const int chromaWidth = width / static_cast<int>(p.th), chromaHeight = height / static_cast<int>(p.tv);

  for (int cy = 0; cy < chromaHeight; ++cy) {
    std::fill(cbRows.begin(), cbRows.end(), 0);
    std::fill(crRows.begin(), crRows.end(), 0);
    for (int dy = 0; dy < rows; ++dy) {
      const int y = cy * rows + dy;
      const std::uint8_t* in = source.row(0, y).data();
      for (int x = 0; x < width; ++x) {
        const std::int32_t b = in[4 * x], g = in[4 * x + 1], r = in[4 * x + 2];
        const std::int32_t sum = kr * r + kg * g + kb * b;
        ySum[x] = sum;
        cbRows[x] += 10000 * b - sum;
        crRows[x] += 10000 * r - sum;
      }
      for (int x = 0; x < width; ++x) {
        const double numerator = static_cast<double>(ySum[x]) * lumaNumeratorScale + lumaHalf;
        lumaCodes[x] = std::clamp<std::int32_t>(
            static_cast<std::int32_t>(luma.add) + exactFloorDiv(numerator, lumaDenominator, lumaReciprocal),
            static_cast<std::int32_t>(luma.low), static_cast<std::int32_t>(luma.high));
      }
      std::uint8_t* out = target.row(0, y).data();
      for (int x = 0; x < width; ++x) storeCode(out, static_cast<std::size_t>(x), lumaCodes[x], targetTen);
    }
    std::uint8_t* out = target.row(1, cy).data();
    for (int x = 0; x < chromaWidth; ++x) {
      const int centre = x * static_cast<int>(p.th);
      std::int64_t sumCb, sumCr;
      if (threeTaps) {
        const int left = std::max(centre - 1, 0), right = std::min(centre + 1, width - 1);
        sumCb = std::int64_t{cbRows[left]} + 2 * std::int64_t{cbRows[centre]} + cbRows[right];
        sumCr = std::int64_t{crRows[left]} + 2 * std::int64_t{crRows[centre]} + crRows[right];
      } else {
        sumCb = 2 * std::int64_t{cbRows[centre]};
        sumCr = 2 * std::int64_t{crRows[centre]};
      }
      const auto chroma = [](const CodeMap& map, std::int64_t sum) {
        const double numerator =
            2.0 * static_cast<double>(sum) * static_cast<double>(map.numerator) + static_cast<double>(map.denominator);
        const double denominator = 2.0 * static_cast<double>(map.denominator);
        const std::int64_t code = map.add + exactFloorDiv(numerator, denominator, 1.0 / denominator);
        return static_cast<std::int32_t>(std::clamp(code, map.low, map.high));
      };
      storeCode(out, 2 * static_cast<std::size_t>(x), chroma(cbMap, sumCb), targetTen);
      storeCode(out, 2 * static_cast<std::size_t>(x) + 1, chroma(crMap, sumCr), targetTen);
    }
  }
  return true;
}

}  // namespace

bool hasFastConversion(const ConversionParams& p, platform::FourCharCode sourceFormat) {
  const bool sameSize = p.width == p.outWidth && p.height == p.outHeight;
  if (!sameSize || p.pad != 0) return false;
  if (p.kind == static_cast<std::uint32_t>(SourceKind::biPlanar)) return true;
  return p.kind == static_cast<std::uint32_t>(SourceKind::rgbTexture) && sourceFormat == platform::fourCC("BGRA");
}

bool convertFast(const ConversionParams& p, const PixelBuffer& source, PixelBuffer& target) {
  if (!hasFastConversion(p, source.pixelFormat())) return false;
  if (p.kind == static_cast<std::uint32_t>(SourceKind::biPlanar)) return convertBiPlanar(p, source, target);
  return convertBgra(p, source, target);
}

}  // namespace qel::codecs
