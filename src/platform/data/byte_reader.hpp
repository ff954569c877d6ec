// Bounds-checked reading of big-endian wire integers and byte runs.
//
// Every parser of outside bytes reads through this type: a read that would
// pass the end yields no value and leaves the position where it was, so a
// truncated packet can never be read out of bounds and a caller can retry a
// shorter form. Spans handed out borrow the reader's underlying buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qel::platform {

class ByteReader {
 public:
  constexpr ByteReader() = default;
  constexpr explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::uint8_t> readU8() { return readUnsigned<std::uint8_t>(1); }
  std::optional<std::uint16_t> readU16() { return readUnsigned<std::uint16_t>(2); }
  std::optional<std::uint32_t> readU24() { return readUnsigned<std::uint32_t>(3); }
  std::optional<std::uint32_t> readU32() { return readUnsigned<std::uint32_t>(4); }
  std::optional<std::uint64_t> readU64() { return readUnsigned<std::uint64_t>(8); }

  // Two's-complement reinterpretations of the unsigned reads.
  std::optional<std::int8_t> readI8();
  std::optional<std::int16_t> readI16();
  std::optional<std::int32_t> readI32();
  std::optional<std::int64_t> readI64();

  // The next `count` bytes, borrowed from the underlying buffer.
  std::optional<std::span<const std::uint8_t>> readBytes(std::size_t count);
  // Every byte not read yet (possibly none); the reader ends up at the end.
  std::span<const std::uint8_t> readRemaining();

  // The next byte without consuming it.
  std::optional<std::uint8_t> peekU8() const;

  // Advances by `count` bytes; false (and no move) when fewer remain.
  [[nodiscard]] bool skip(std::size_t count);

  constexpr std::size_t position() const { return position_; }
  constexpr std::size_t remaining() const { return bytes_.size() - position_; }
  constexpr bool atEnd() const { return position_ == bytes_.size(); }
  constexpr std::size_t size() const { return bytes_.size(); }

 private:
  template <class T>
  std::optional<T> readUnsigned(std::size_t width) {
    if (remaining() < width) return std::nullopt;
    T value = 0;
    for (std::size_t i = 0; i < width; ++i) value = static_cast<T>((value << 8) | bytes_[position_ + i]);
    position_ += width;
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace qel::platform
