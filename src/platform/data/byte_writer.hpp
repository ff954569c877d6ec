// Appending big-endian wire integers and byte runs to an owned buffer.
//
// Lengths that precede their payload are written as a placeholder first and
// patched once the payload is known (writeU16At and friends); a patch that
// would reach past what was written is refused rather than growing the
// buffer, so a wrong offset cannot silently corrupt a packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qel::platform {

class ByteWriter {
 public:
  ByteWriter() = default;
  // Continues after the bytes already in `start`.
  explicit ByteWriter(std::vector<std::uint8_t> start) : bytes_(std::move(start)) {}

  void reserve(std::size_t capacity) { bytes_.reserve(capacity); }

  void writeU8(std::uint8_t value) { bytes_.push_back(value); }
  void writeU16(std::uint16_t value) { append(value, 2); }
  // The low 24 bits of `value`.
  void writeU24(std::uint32_t value) { append(value, 3); }
  void writeU32(std::uint32_t value) { append(value, 4); }
  void writeU64(std::uint64_t value) { append(value, 8); }

  void writeI8(std::int8_t value);
  void writeI16(std::int16_t value);
  void writeI32(std::int32_t value);
  void writeI64(std::int64_t value);

  void writeBytes(std::span<const std::uint8_t> bytes);
  void writeZeros(std::size_t count);

  // Overwrite already written bytes at `offset`; false (and nothing written)
  // when the field would not lie wholly inside the buffer.
  [[nodiscard]] bool writeU8At(std::size_t offset, std::uint8_t value) { return patch(offset, value, 1); }
  [[nodiscard]] bool writeU16At(std::size_t offset, std::uint16_t value) { return patch(offset, value, 2); }
  [[nodiscard]] bool writeU24At(std::size_t offset, std::uint32_t value) { return patch(offset, value, 3); }
  [[nodiscard]] bool writeU32At(std::size_t offset, std::uint32_t value) { return patch(offset, value, 4); }
  [[nodiscard]] bool writeU64At(std::size_t offset, std::uint64_t value) { return patch(offset, value, 8); }

  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const& { return bytes_; }
  // Hands the buffer over; the writer is empty afterwards.
  std::vector<std::uint8_t> take() { return std::exchange(bytes_, {}); }

 private:
  void append(std::uint64_t value, std::size_t width);
  bool patch(std::size_t offset, std::uint64_t value, std::size_t width);

  std::vector<std::uint8_t> bytes_;
};

}  // namespace qel::platform
