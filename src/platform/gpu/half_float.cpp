#include "platform/gpu/half_float.hpp"

#include <bit>

namespace qel::platform::gpu {

std::uint16_t floatToHalf(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t exponent = (bits >> 23) & 0xFFu;
  const std::uint32_t mantissa = bits & 0x7FFFFFu;

  if (exponent == 0xFFu) {  // infinity or NaN
    return static_cast<std::uint16_t>(sign | 0x7C00u | (mantissa != 0 ? 0x200u | (mantissa >> 13) : 0u));
  }
  // Unbiased exponent; halves hold -14..15 as normals, down to -24 as subnormals.
  const int unbiased = static_cast<int>(exponent) - 127;
  if (unbiased > 15) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (unbiased < -25) return sign;  // below half the smallest subnormal

  std::uint32_t significand;  // 24 bits with the implicit one
  int shift;                  // how many low bits to round away
  std::uint32_t halfExponent;
  if (unbiased >= -14) {
    significand = mantissa | 0x800000u;
    shift = 13;
    halfExponent = static_cast<std::uint32_t>(unbiased + 15);
  } else {
    significand = mantissa | 0x800000u;
    shift = 13 + (-14 - unbiased);  // 14..24
    halfExponent = 0;
  }
  std::uint32_t kept = significand >> shift;
  const std::uint32_t rest = significand & ((1u << shift) - 1u);
  const std::uint32_t halfway = 1u << (shift - 1);
  if (rest > halfway || (rest == halfway && (kept & 1u) != 0)) ++kept;

  if (halfExponent == 0) {
    // kept is the subnormal mantissa; rounding up to 0x400 yields the
    // smallest normal, which the same bit pattern encodes.
    return static_cast<std::uint16_t>(sign | kept);
  }
  // kept carries the implicit one at bit 10; a carry to bit 11 bumps the
  // exponent, which the addition below does by itself.
  const std::uint32_t result = (halfExponent << 10) + (kept - 0x400u);
  if (result >= 0x7C00u) return static_cast<std::uint16_t>(sign | 0x7C00u);
  return static_cast<std::uint16_t>(sign | result);
}

float halfToFloat(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  if (exponent == 0x1Fu) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
  if (mantissa == 0) return std::bit_cast<float>(sign);
  // Subnormal: normalise into a float exponent.
  int shifts = 0;
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    ++shifts;
  }
  mantissa &= 0x3FFu;
  const auto floatExponent = static_cast<std::uint32_t>(113 - shifts);
  return std::bit_cast<float>(sign | (floatExponent << 23) | (mantissa << 13));
}

}  // namespace qel::platform::gpu
