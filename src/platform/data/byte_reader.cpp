/*
 * Holds the parts of the reader that are not inline: signed reads, byte runs, peeking and
 * skipping. They share one position, which moves only when a read or skip succeeds.
 */
#include "platform/data/byte_reader.hpp"

#include <bit>

namespace qel::platform {

namespace {

// Unsigned to signed of the same width is a bit-for-bit reinterpretation;
// bit_cast says so without relying on implementation-defined conversions.
template <class Signed, class Unsigned>
std::optional<Signed> asSigned(std::optional<Unsigned> value) {
  // A failed unsigned read passes through as no value, with the position unmoved.
  if (!value) return std::nullopt;
  // 0xFFFE read as 16 bits becomes -2.
  return std::bit_cast<Signed>(*value);
}

}  // namespace

std::optional<std::int8_t> ByteReader::readI8() { return asSigned<std::int8_t>(readU8()); }
std::optional<std::int16_t> ByteReader::readI16() { return asSigned<std::int16_t>(readU16()); }
std::optional<std::int32_t> ByteReader::readI32() { return asSigned<std::int32_t>(readU32()); }
std::optional<std::int64_t> ByteReader::readI64() { return asSigned<std::int64_t>(readU64()); }

std::optional<std::span<const std::uint8_t>> ByteReader::readBytes(std::size_t count) {
  // Compares with what remains instead of adding to the position, since a huge count could
  // overflow the sum.
  if (remaining() < count) return std::nullopt;
  auto out = bytes_.subspan(position_, count);
  position_ += count;
  return out;
}

std::span<const std::uint8_t> ByteReader::readRemaining() {
  // At the end this is an empty span, not a failure.
  auto out = bytes_.subspan(position_);
  position_ = bytes_.size();
  return out;
}

std::optional<std::uint8_t> ByteReader::peekU8() const {
  if (atEnd()) return std::nullopt;
  return bytes_[position_];
}

bool ByteReader::skip(std::size_t count) {
  if (remaining() < count) return false;
  position_ += count;
  return true;
}

}  // namespace qel::platform
