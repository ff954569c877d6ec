// Writing a big-endian field into a copy of some bytes, for tests that
// build malformed records from good ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::test_support {

inline std::vector<std::uint8_t> withField(std::vector<std::uint8_t> bytes, std::size_t offset, std::uint64_t value,
                                           std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  return bytes;
}

}  // namespace qel::test_support
