// Byte helpers for tests of wire formats: writing a big-endian field into a
// copy of some bytes (to build malformed records from good ones), and views
// of several buffers at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qel::test_support {

inline std::vector<std::uint8_t> withField(std::vector<std::uint8_t> bytes, std::size_t offset, std::uint64_t value,
                                           std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  return bytes;
}

inline std::vector<std::span<const std::uint8_t>> spans(const std::vector<std::vector<std::uint8_t>>& buffers) {
  return {buffers.begin(), buffers.end()};
}

}  // namespace qel::test_support
