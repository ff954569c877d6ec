// Byte buffers that pass between modules without copying: shared,
// reference-counted and immutable once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel::core {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline SharedBytes makeSharedBytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

inline SharedBytes makeSharedBytes(std::span<const std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

// A null buffer reads as empty, so a default-built container is safe to use.
inline std::span<const std::uint8_t> bytesOf(const SharedBytes& bytes) {
  return bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>();
}

inline std::size_t byteCount(const SharedBytes& bytes) { return bytes ? bytes->size() : 0; }

}  // namespace qel::core
