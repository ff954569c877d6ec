#include "codecs/frame_conversion_fast_path.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qel::codecs {

using Int128 = __int128;
using UInt128 = unsigned __int128;

std::optional<ExactAffineDivision> ExactAffineDivision::make(std::int64_t a, std::int64_t b, std::int64_t c,
                                                             std::int64_t xmin, std::int64_t xmax) {
  if (a < 0 || c <= 0 || xmax < xmin) return std::nullopt;
  // A common factor only makes the multiplier larger.
  const std::int64_t common = std::gcd(a, std::gcd(b, c));
  a /= common;
  b /= common;
  c /= common;

  const Int128 offset = Int128{a} * xmin + b;
  Int128 base = offset / c;
  if (offset % c != 0 && offset < 0) --base;
  const Int128 remainder = offset - base * c;  // in [0, c)
  const Int128 span = Int128{xmax} - xmin;

  std::uint32_t shift = 0;
  while ((Int128{1} << shift) < Int128{c} * (span + 1)) {
    if (++shift > 63) return std::nullopt;
  }
  const Int128 scale = Int128{1} << shift;
  const Int128 multiplier = (Int128{a} * scale + c - 1) / c;
  const Int128 addend = (remainder * scale + c - 1) / c;
  // Every u·multiplier + addend below 2^64 (both factors below 2^64, so the
  // 128-bit product cannot wrap).
  constexpr UInt128 kUInt64Limit = UInt128{1} << 64;
  const auto wideMultiplier = static_cast<UInt128>(multiplier);
  if (wideMultiplier >= kUInt64Limit) return std::nullopt;
  const UInt128 largest = static_cast<UInt128>(span) * wideMultiplier;
  if (largest >= kUInt64Limit || largest + static_cast<UInt128>(addend) >= kUInt64Limit) return std::nullopt;
  constexpr Int128 kInt64Limit = Int128{1} << 62;
  if (base >= kInt64Limit || base <= -kInt64Limit) return std::nullopt;
  return ExactAffineDivision{xmin, static_cast<std::int64_t>(base), static_cast<std::uint64_t>(multiplier),
                             static_cast<std::uint64_t>(addend), shift};
}

std::optional<ExactAffineDivision> ExactAffineDivision::ofCodeMap(const CodeMap& map, std::int64_t vmin,
                                                                  std::int64_t vmax) {
  auto division =
      make(2 * map.numerator, map.denominator - 2 * map.bias * map.numerator, 2 * map.denominator, vmin, vmax);
  if (division) division->base += map.add;
  return division;
}

std::optional<NarrowAffineDivision> NarrowAffineDivision::make(std::int64_t a, std::int64_t b, std::int64_t c,
                                                               std::int64_t xmin, std::int64_t xmax) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 16;
  if (a < 0 || c <= 0 || xmax < xmin || xmax - xmin >= kLimit || a >= kLimit || c >= kLimit) return std::nullopt;
  const std::int64_t common = std::gcd(a, std::gcd(b, c));
  a /= common;
  b /= common;
  c /= common;
  const Int128 offset = Int128{a} * xmin + b;
  Int128 base = offset / c;
  if (offset % c != 0 && offset < 0) --base;
  auto remainder = static_cast<std::int64_t>(offset - base * c);  // in [0, c)
  if (c == 1) {
    // A multiplier of 2^16 does not fit; halves do.
    a *= 2;
    remainder *= 2;
    c = 2;
  }
  if (a >= kLimit) return std::nullopt;
  const std::int64_t largest = a * (xmax - xmin) + remainder;
  if (largest >= kLimit) return std::nullopt;
  std::uint32_t shift = 16;
  while ((std::int64_t{1} << shift) < c * (largest + 1)) ++shift;  // c·(T + 1) < 2^32
  const std::int64_t multiplier = ((std::int64_t{1} << shift) + c - 1) / c;
  if (multiplier >= kLimit || base >= kLimit || base <= -kLimit) return std::nullopt;
  return NarrowAffineDivision{xmin,
                              static_cast<std::int64_t>(base),
                              static_cast<std::uint16_t>(a),
                              static_cast<std::uint16_t>(remainder),
                              static_cast<std::uint16_t>(multiplier),
                              shift};
}

std::optional<NarrowAffineDivision> NarrowAffineDivision::ofCodeMap(const CodeMap& map, std::int64_t vmin,
                                                                    std::int64_t vmax) {
  auto division =
      make(2 * map.numerator, map.denominator - 2 * map.bias * map.numerator, 2 * map.denominator, vmin, vmax);
  if (division) division->base += map.add;
  return division;
}

namespace {

using platform::PixelBuffer;

// ---- Code maps in SIMD lanes ----
//
// Each map is copied by value into the loops that use it, so the compiler
// sees no aliasing between its fields and the rows it writes. The clamp to
// the target's stored bounds runs on 16-bit lanes (the unclamped values fit
// them, which `of` checks), where even baseline x86-64 has min and max.

template <class Division>
bool unclampedFitsInt16(const Division& division, std::int64_t vmin, std::int64_t vmax) {
  // Both divisions grow with x (a ≥ 0), so the ends bound every value.
  constexpr std::int64_t kLow = -32768, kHigh = 32767;
  return division(vmin) >= kLow && division(vmax) <= kHigh;
}

// 16-bit lanes: Y'CbCr codes and their filter sums where the map allows.
struct NarrowLaneMap {
  using Lane = std::uint16_t;
  std::uint16_t factor = 0;
  std::uint16_t addend = 0;
  std::uint16_t multiplier = 0;
  std::uint32_t extraShift = 0;
  std::int16_t base = 0;
  std::int16_t low = 0;
  std::int16_t high = 0;

  static std::optional<NarrowLaneMap> of(const CodeMap& map, std::int64_t vmax) {
    const auto division = NarrowAffineDivision::ofCodeMap(map, 0, vmax);
    if (!division || !unclampedFitsInt16(*division, 0, vmax)) return std::nullopt;
    return NarrowLaneMap{division->factor,
                         division->addend,
                         division->multiplier,
                         division->shift - 16,
                         static_cast<std::int16_t>(division->base),
                         static_cast<std::int16_t>(map.low),
                         static_cast<std::int16_t>(map.high)};
  }

  std::int32_t operator()(std::uint16_t v) const {
    const auto t = static_cast<std::uint16_t>(v * factor + addend);
    const auto quotient = static_cast<std::uint16_t>((std::uint32_t{t} * multiplier) >> 16) >> extraShift;
    const auto value = static_cast<std::int16_t>(base + quotient);
    return std::min(std::max(value, low), high);
  }
};

// 32-bit lanes with 64-bit products: RGB sums and the maps that need them.
// A 32 × 32-bit product is one SIMD instruction; multipliers of 32 bits or
// more (RGB chroma into 10-bit full range) add (u·high) << 32, where u·high
// stays below 2^32, and only the loops that may meet them (Long) pay for it.
struct WideLaneMap {
  using Lane = std::int32_t;
  std::uint32_t xmin = 0;  // two's complement of a signed minimum
  std::int32_t base = 0;
  std::uint32_t multiplierLow = 0;
  std::uint32_t multiplierHigh = 0;
  std::uint64_t addend = 0;
  std::uint32_t shift = 0;
  std::int16_t low = 0;
  std::int16_t high = 0;

  static std::optional<WideLaneMap> of(const CodeMap& map, std::int64_t vmin, std::int64_t vmax) {
    constexpr std::int64_t kLimit = std::int64_t{1} << 30;
    if (vmin <= -kLimit || vmax >= kLimit) return std::nullopt;
    const auto division = ExactAffineDivision::ofCodeMap(map, vmin, vmax);
    if (!division || !unclampedFitsInt16(*division, vmin, vmax)) return std::nullopt;
    if (division->base <= -kLimit || division->base >= kLimit) return std::nullopt;
    const std::uint64_t high = division->multiplier >> 32;
    if (high * static_cast<std::uint64_t>(vmax - vmin) >> 32 != 0) return std::nullopt;
    return WideLaneMap{static_cast<std::uint32_t>(vmin),
                       static_cast<std::int32_t>(division->base),
                       static_cast<std::uint32_t>(division->multiplier),
                       static_cast<std::uint32_t>(high),
                       division->addend,
                       division->shift,
                       static_cast<std::int16_t>(map.low),
                       static_cast<std::int16_t>(map.high)};
  }

  bool isLong() const { return multiplierHigh != 0; }

  template <bool Long = false>
  std::int32_t apply(std::int32_t v) const {
    const std::uint32_t u = static_cast<std::uint32_t>(v) - xmin;
    std::uint64_t product = std::uint64_t{u} * multiplierLow + addend;
    if constexpr (Long) product += std::uint64_t{u * multiplierHigh} << 32;
    const auto quotient = static_cast<std::int32_t>(product >> shift);
    const auto value = static_cast<std::int16_t>(base + quotient);
    return std::min(std::max(value, low), high);
  }
  std::int32_t operator()(std::int32_t v) const { return apply(v); }
};

// ---- Plans ----

// How output chroma columns take source columns (the reference centres
// output column x on source column x·th/sh): `halve` weighs columns 2x − 1,
// 2x, 2x + 1 by 1, 2, 1; `keep` takes column x and `repeat` column x/2, each
// with weight 2. Every output is a sum of weight 4 (halve) or 2 per row.
enum class Taps { halve, keep, repeat };

// ---- Bi-planar Y'CbCr ----

template <class Map>
struct BiPlanarMaps {
  Map luma;
  Map chroma;
  Taps taps = Taps::keep;
  int rows = 1;
};

struct BiPlanarPlan {
  std::optional<BiPlanarMaps<NarrowLaneMap>> narrow;
  std::optional<BiPlanarMaps<WideLaneMap>> wide;
};

BiPlanarPlan biPlanarPlan(const ConversionParams& p) {
  if ((p.sd != 8 && p.sd != 10) || (p.td != 8 && p.td != 10)) return {};
  const auto isFactor = [](std::uint32_t v) { return v == 1 || v == 2; };
  if (!isFactor(p.sh) || !isFactor(p.sv) || !isFactor(p.th) || !isFactor(p.tv)) return {};
  const Taps taps = p.th > p.sh ? Taps::halve : (p.th < p.sh ? Taps::repeat : Taps::keep);
  const int rows = static_cast<int>(std::max<std::uint32_t>(p.tv / p.sv, 1));
  const std::int64_t largest = (std::int64_t{1} << p.sd) - 1;
  const std::int64_t weights = (taps == Taps::halve ? 4 : 2) * rows;
  const CodeMap luma = lumaCodeMap(p), chroma = chromaCodeMap(p, weights);
  BiPlanarPlan plan;
  const auto narrowLuma = NarrowLaneMap::of(luma, largest);
  const auto narrowChroma = NarrowLaneMap::of(chroma, weights * largest);
  if (narrowLuma && narrowChroma) {
    plan.narrow = BiPlanarMaps<NarrowLaneMap>{*narrowLuma, *narrowChroma, taps, rows};
    return plan;
  }
  const auto wideLuma = WideLaneMap::of(luma, 0, largest);
  const auto wideChroma = WideLaneMap::of(chroma, 0, weights * largest);
  if (wideLuma && wideChroma && !wideLuma->isLong() && !wideChroma->isLong()) {
    plan.wide = BiPlanarMaps<WideLaneMap>{*wideLuma, *wideChroma, taps, rows};
  }
  return plan;
}

// ---- 'BGRA' ----
//
// Per pixel the reference forms Ysum = kr·R + kg·G + kb·B over the codes
// (the weights are exact in 1/10000) and luma = map(Ysum); each chroma
// sample sums the colour differences 10000·B − Ysum and 10000·R − Ysum of
// its taps, with their weights. Those sums are linear, so they equal
// (10000 − kb)·ΣB − kg·ΣG − kr·ΣR (and likewise for red) over the weighted
// sums of the codes: one pass over each pair of rows writes luma and adds
// the codes into column sums (B and R, G and A as 16-bit fields of a word),
// and chroma needs its products only once per chroma sample.

struct BgraPlan {
  // The weights, and those of B and R in their colour differences, in 16
  // bits: products of 16-bit values become multiply-adds of 16-bit lanes.
  std::int16_t kr = 0, kg = 0, kb = 0;
  std::int16_t cbB = 0, crR = 0;
  WideLaneMap luma;
  WideLaneMap cb;
  WideLaneMap cr;
  bool halve = false;
  int rows = 1;
  bool longChroma() const { return cb.isLong() || cr.isLong(); }
};

std::optional<BgraPlan> bgraPlan(const ConversionParams& p) {
  if (p.td != 8 && p.td != 10) return std::nullopt;
  if ((p.th != 1 && p.th != 2) || (p.tv != 1 && p.tv != 2)) return std::nullopt;
  const MatrixWeights k = matrixWeights(p.matrix);
  BgraPlan plan;
  plan.kr = static_cast<std::int16_t>(k.kr);
  plan.kg = static_cast<std::int16_t>(k.kg);
  plan.kb = static_cast<std::int16_t>(k.kb);
  plan.cbB = static_cast<std::int16_t>(10000 - k.kb);
  plan.crR = static_cast<std::int16_t>(10000 - k.kr);
  plan.halve = p.th > 1;
  plan.rows = static_cast<int>(p.tv);
  constexpr std::int64_t q = 255;
  const std::int64_t weights = (plan.halve ? 4 : 2) * plan.rows;
  // Bounds that hold for every matrix (the weights are positive and sum to
  // 10000): 0 ≤ Ysum ≤ 10000·q, and each colour difference lies within
  // ±10000·q.
  const std::int64_t chromaBound = weights * 10000 * q;
  const auto luma = WideLaneMap::of(rgbLumaCodeMap(p, q), 0, 10000 * q);
  const auto cb = WideLaneMap::of(rgbChromaCodeMap(p, q, weights, false), -chromaBound, chromaBound);
  const auto cr = WideLaneMap::of(rgbChromaCodeMap(p, q, weights, true), -chromaBound, chromaBound);
  if (!luma || !cb || !cr || luma->isLong()) return std::nullopt;
  plan.luma = *luma;
  plan.cb = *cb;
  plan.cr = *cr;
  return plan;
}

// ---- Instruction sets ----
//
// The row loops are plain C++ that the compiler vectorises. Baseline x86-64
// has 128-bit lanes and no 32-bit multiply or min/max; where the processor
// has AVX2 a second copy of the same loops, compiled for it, is chosen at
// run time. Both copies compute the same integers; the AVX2 copy does most
// of the 'BGRA' rows and the halving chroma taps with intrinsics.

namespace baseline {
inline std::size_t halvePairBlocks(const void*, void*, std::size_t from, std::size_t) { return from; }
template <bool TargetTen, bool Columns, bool First>
std::size_t bgraRowBlocks(const std::uint8_t*, std::uint8_t*, std::uint32_t*, std::uint32_t*, std::size_t, std::int16_t,
                          std::int16_t, std::int16_t, const WideLaneMap&) {
  return 0;
}
template <bool TargetTen>
std::size_t bgraRowPairBlocks(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint32_t*,
                              std::uint32_t*, std::size_t, std::int16_t, std::int16_t, std::int16_t,
                              const WideLaneMap&) {
  return 0;
}
template <bool TargetTen, bool LongChroma>
std::size_t bgraChromaBlocks(const std::uint32_t*, const std::uint32_t*, std::uint8_t*, std::size_t, const BgraPlan&) {
  return 0;
}
#include "codecs/frame_conversion_fast_path_rows.inc"
}  // namespace baseline

#if defined(__x86_64__) || defined(__i386__)
#define QEL_FAST_PATH_AVX2 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
#include "codecs/frame_conversion_fast_path_avx2.inc"
#include "codecs/frame_conversion_fast_path_rows.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

}  // namespace

bool hasFastConversion(const ConversionParams& p, platform::FourCharCode sourceFormat) {
  const bool sameSize = p.width == p.outWidth && p.height == p.outHeight;
  if (!sameSize || p.pad != 0 || p.width == 0 || p.height == 0) return false;
  if (p.kind == static_cast<std::uint32_t>(SourceKind::biPlanar)) {
    const BiPlanarPlan plan = biPlanarPlan(p);
    return plan.narrow || plan.wide;
  }
  return p.kind == static_cast<std::uint32_t>(SourceKind::rgbTexture) && sourceFormat == platform::fourCC("BGRA") &&
         bgraPlan(p).has_value();
}

std::vector<FastPathInstructions> supportedFastPathInstructions() {
  std::vector<FastPathInstructions> supported{FastPathInstructions::baseline};
#ifdef QEL_FAST_PATH_AVX2
  if (__builtin_cpu_supports("avx2")) supported.push_back(FastPathInstructions::avx2);
#endif
  return supported;
}

bool convertFast(const ConversionParams& p, const PixelBuffer& source, PixelBuffer& target) {
  static const FastPathInstructions best = supportedFastPathInstructions().back();
  return convertFast(p, source, target, best);
}

bool convertFast(const ConversionParams& p, const PixelBuffer& source, PixelBuffer& target,
                 FastPathInstructions instructions) {
  if (!hasFastConversion(p, source.pixelFormat())) return false;
  const bool avx2 = instructions == FastPathInstructions::avx2;
#ifdef QEL_FAST_PATH_AVX2
  if (avx2 && !__builtin_cpu_supports("avx2")) return false;
#else
  if (avx2) return false;
#endif
  if (p.kind == static_cast<std::uint32_t>(SourceKind::biPlanar)) {
    const BiPlanarPlan plan = biPlanarPlan(p);
#ifdef QEL_FAST_PATH_AVX2
    if (avx2) {
      avx2::convertBiPlanarPlan(p, plan, source, target);
      return true;
    }
#endif
    baseline::convertBiPlanarPlan(p, plan, source, target);
    return true;
  }
  const BgraPlan plan = *bgraPlan(p);
#ifdef QEL_FAST_PATH_AVX2
  if (avx2) {
    avx2::convertBgraPlan(p, plan, source, target);
    return true;
  }
#endif
  baseline::convertBgraPlan(p, plan, source, target);
  return true;
}

}  // namespace qel::codecs
