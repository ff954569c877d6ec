// NAL units framed the two ways a stream carries them, for tests that build
// access units by hand.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qel::codecs::nal_units {

// Each unit after its 4-byte big-endian length.
inline std::vector<std::uint8_t> lengthPrefixed(std::initializer_list<std::vector<std::uint8_t>> units) {
  std::vector<std::uint8_t> out;
  for (const auto& unit : units) {
    const auto n = static_cast<std::uint32_t>(unit.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// Each unit after a 00 00 00 01 start code.
inline std::vector<std::uint8_t> annexB(std::initializer_list<std::vector<std::uint8_t>> units) {
  std::vector<std::uint8_t> out;
  for (const auto& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

}  // namespace qel::codecs::nal_units
