/*
 * Applies a CDL and then a 3D table to one RGB code, each step optional and the second taking the
 * first one's output. The CDL result may lie outside 0 to 1; the table lookup clamps it to its own
 * domain.
 */
#include "color/managed_colour_grade.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qel::color {

namespace {

// The kernel's mix(): a + (b - a) × t.
float mix(float a, float b, float t) { return a + (b - a) * t; }

// fmax/fmin rather than std::clamp: a NaN code reads as the domain minimum
// instead of reaching an index computation.
float clamp01(float value) { return std::fmin(std::fmax(value, 0.0f), 1.0f); }

}  // namespace

RGBCode applyCDL(const RGBCode& code, const VideoCDL& cdl) {
  RGBCode out{};
  for (std::size_t channel = 0; channel < 3; ++channel) {
    // Negatives must go before the power: pow of a negative base with a fractional exponent is
    // NaN. Code 0.5 with slope 1.2, offset -0.1 and power 2 gives 0.5, then 0.25.
    const float graded = std::fmax(code[channel] * cdl.slope[channel] + cdl.offset[channel], 0.0f);
    out[channel] = std::pow(graded, cdl.power[channel]);
  }
  const float luma = 0.2126f * out[0] + 0.7152f * out[1] + 0.0722f * out[2];
  // Saturation 0 puts luma in all three channels, 1 keeps them up to rounding, and above 1 can
  // push a channel below 0.
  for (float& channel : out) channel = luma + cdl.saturation * (channel - luma);
  return out;
}

RGBCode lookUpCubeLUT(const RGBCode& code, const CubeLUT& lut) {
  if (lut.size < 2 || lut.size > 1024) return code;
  const auto size = static_cast<std::size_t>(lut.size);
  // The size limit above keeps this product at 2^32 or less, and a match here keeps each texel
  // index inside the data.
  if (lut.data.size() != 4 * size * size * size) return code;

  std::array<std::size_t, 3> lo{};
  std::array<std::size_t, 3> hi{};
  std::array<float, 3> fraction{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const float d = clamp01((code[axis] - lut.domainMin[axis]) / (lut.domainMax[axis] - lut.domainMin[axis]));
    // With size 33, d = 0.51 gives position 16.32: lo 16, hi 17, fraction 0.32. At d = 1, lo and
    // hi are both 32, so nothing past the last entry is read.
    const float position = d * static_cast<float>(size - 1);
    lo[axis] = static_cast<std::size_t>(position);  // 0 ≤ position ≤ size - 1
    if (lo[axis] > size - 1) lo[axis] = size - 1;
    hi[axis] = lo[axis] + 1 < size ? lo[axis] + 1 : size - 1;
    fraction[axis] = position - static_cast<float>(lo[axis]);
  }
  auto texel = [&](std::size_t r, std::size_t g, std::size_t b, std::size_t channel) {
    return lut.data[4 * (r + g * size + b * size * size) + channel];
  };

  RGBCode out{};
  for (std::size_t channel = 0; channel < 3; ++channel) {
    // Red is blended first; the two digits then stand for the low or high neighbour in green and
    // blue, in that order.
    const float c00 = mix(texel(lo[0], lo[1], lo[2], channel), texel(hi[0], lo[1], lo[2], channel), fraction[0]);
    const float c10 = mix(texel(lo[0], hi[1], lo[2], channel), texel(hi[0], hi[1], lo[2], channel), fraction[0]);
    const float c01 = mix(texel(lo[0], lo[1], hi[2], channel), texel(hi[0], lo[1], hi[2], channel), fraction[0]);
    const float c11 = mix(texel(lo[0], hi[1], hi[2], channel), texel(hi[0], hi[1], hi[2], channel), fraction[0]);
    out[channel] = mix(mix(c00, c10, fraction[1]), mix(c01, c11, fraction[1]), fraction[2]);
  }
  return out;
}

RGBCode manageColourGrade(const RGBCode& code, const VideoCDL* cdl, const CubeLUT* lut) {
  RGBCode out = cdl ? applyCDL(code, *cdl) : code;
  if (lut) out = lookUpCubeLUT(out, *lut);
  return out;
}

}  // namespace qel::color
