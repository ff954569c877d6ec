/*
 * Builds a big-endian byte sequence in bytes_, at its end through append or over existing bytes
 * through patch. Signed values are reinterpreted bit for bit and take the unsigned path, so -1 as
 * 16 bits becomes FF FF.
 */
#include "platform/data/byte_writer.hpp"

#include <bit>

namespace qel::platform {

void ByteWriter::writeI8(std::int8_t value) { writeU8(std::bit_cast<std::uint8_t>(value)); }
void ByteWriter::writeI16(std::int16_t value) { writeU16(std::bit_cast<std::uint16_t>(value)); }
void ByteWriter::writeI32(std::int32_t value) { writeU32(std::bit_cast<std::uint32_t>(value)); }
void ByteWriter::writeI64(std::int64_t value) { writeU64(std::bit_cast<std::uint64_t>(value)); }

void ByteWriter::writeBytes(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void ByteWriter::writeZeros(std::size_t count) { bytes_.resize(bytes_.size() + count, 0); }

void ByteWriter::append(std::uint64_t value, std::size_t width) {
  // Counting down sends the highest byte first: 0x0102 with width 2 shifts by 8, then by 0, giving
  // 01 02.
  for (std::size_t i = width; i-- > 0;) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool ByteWriter::patch(std::size_t offset, std::uint64_t value, std::size_t width) {
  // Testing offset first keeps the subtraction from wrapping below zero; offset + width could
  // itself wrap.
  if (offset > bytes_.size() || bytes_.size() - offset < width) return false;
  for (std::size_t i = 0; i < width; ++i) {
    bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }
  return true;
}

}  // namespace qel::platform
