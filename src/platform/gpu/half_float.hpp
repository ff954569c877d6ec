// IEEE 754 half precision (binary16) conversions for 16-bit float textures
// and their CPU references.
#pragma once

#include <cstdint>

namespace qel::platform::gpu {

// Rounds to the nearest half (ties to even); overflow gives infinity, NaN
// stays NaN (quiet), tiny values become subnormals or signed zero.
std::uint16_t floatToHalf(float value);

// Exact: every half is a float.
float halfToFloat(std::uint16_t half);

}  // namespace qel::platform::gpu
