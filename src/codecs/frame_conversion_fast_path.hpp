// Vectorisable CPU loops for the conversions that run per frame on machines
// without a hardware GPU: bi-planar Y'CbCr to bi-planar Y'CbCr (range,
// depth and chroma changes at one size) and 'BGRA' to bi-planar Y'CbCr at
// one size. They give exactly the reference's outputs: the same integer
// sums, and each rounding division replaced by a multiply-high whose
// exactness over the whole input range is established when it is made.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/frame_conversion_kernels.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::codecs {

// floor((a·x + b) / c) for every integer x in [xmin, xmax], without a
// division: base + ((x − xmin)·multiplier + addend) >> shift, every
// intermediate below 2^64.
//
// Why it is exact: with u = x − xmin and r0 = (a·xmin + b) mod c, the value
// is base + floor((a·u + r0) / c). The shift is chosen so that 2^shift ≥
// c·(U + 1) (U = xmax − xmin), the multiplier and addend are a·2^shift / c and
// r0·2^shift / c rounded up. Their rounding adds (u·εm + εa) / 2^shift with
// εm, εa in [0, 1): never negative, and below (U + 1) / 2^shift ≤ 1/c, while
// (a·u + r0) / c lies at least 1/c below the next integer. So the floor
// never moves.
struct ExactAffineDivision {
  std::int64_t xmin = 0;
  std::int64_t base = 0;
  std::uint64_t multiplier = 0;  // about a·U·(1 ... 2)
  std::uint64_t addend = 0;
  std::uint32_t shift = 0;

  // For x in [xmin, xmax] only.
  constexpr std::int64_t operator()(std::int64_t x) const {
    const auto u = static_cast<std::uint64_t>(x - xmin);
    return base + static_cast<std::int64_t>((u * multiplier + addend) >> shift);
  }

  // None when the parameters need more than these integers hold (a < 0,
  // c ≤ 0, or products of 2^64 or more).
  static std::optional<ExactAffineDivision> make(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t xmin,
                                                 std::int64_t xmax);
  // A code map's unclamped value, add + floor((2·(v − bias)·N + D) / 2D),
  // for v in [vmin, vmax].
  static std::optional<ExactAffineDivision> ofCodeMap(const CodeMap& map, std::int64_t vmin, std::int64_t vmax);
};

// The same in 16-bit lanes, for the small ranges of Y'CbCr codes and their
// filter sums: t = factor·(x − xmin) + addend and base + (t·multiplier) >>
// shift, every intermediate below 2^16 (t) or 2^32 (the product). Exact by
// the same argument: with c reduced and a, r0 as above, factor = a, addend =
// r0, 2^shift ≥ c·(T + 1) for the largest t = T, multiplier = 2^shift / c
// rounded up, so t·εm / 2^shift < 1/c. Available when T < 2^16 and the
// multiplier < 2^16 (after doubling a, r0 and c when c is 1).
struct NarrowAffineDivision {
  std::int64_t xmin = 0;
  std::int64_t base = 0;
  std::uint16_t factor = 0;
  std::uint16_t addend = 0;
  std::uint16_t multiplier = 0;
  std::uint32_t shift = 16;  // at least 16: the high half of a 16 × 16-bit product

  constexpr std::int64_t operator()(std::int64_t x) const {
    const auto t = static_cast<std::uint32_t>((x - xmin) * factor + addend);
    return base + static_cast<std::int64_t>((t * multiplier) >> shift);
  }

  static std::optional<NarrowAffineDivision> make(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t xmin,
                                                  std::int64_t xmax);
  static std::optional<NarrowAffineDivision> ofCodeMap(const CodeMap& map, std::int64_t vmin, std::int64_t vmax);
};

// Whether convertFast handles these parameters.
bool hasFastConversion(const ConversionParams& params, platform::FourCharCode sourceFormat);

// Writes the conversion of `source` into `target` (a bi-planar buffer of the
// output size and target layout). False when the parameters have no fast path.
bool convertFast(const ConversionParams& params, const platform::PixelBuffer& source, platform::PixelBuffer& target);

// The instruction sets the row loops are built for. convertFast takes the
// best one the processor has; the overload below runs a given one (false
// when the processor lacks it), so tests can hold every copy to the
// reference.
enum class FastPathInstructions : std::uint8_t { baseline, avx2 };
std::vector<FastPathInstructions> supportedFastPathInstructions();
bool convertFast(const ConversionParams& params, const platform::PixelBuffer& source, platform::PixelBuffer& target,
                 FastPathInstructions instructions);

}  // namespace qel::codecs
