/*
 * Reads bit fields, flags and Exp-Golomb codes from the reader's own bytes through one shared
 * cursor, bitOffset_; a failed read leaves the cursor where it was, and a successful one moves it,
 * so fields must be read in stream order.
 */
#include "codecs/video_bit_reader.hpp"

namespace qel::codecs {

std::expected<std::uint32_t, VideoBitReader::Failure> VideoBitReader::readBits(int n) {
  if (n < 0 || n > 31 || bitOffset_ + static_cast<std::size_t>(n) > bitCount()) {
    return std::unexpected(Failure::truncated);
  }
  std::uint32_t value = 0;
  for (int i = 0; i < n; ++i) value = (value << 1) | static_cast<std::uint32_t>(bitAt(bitOffset_++));
  return value;
}

std::expected<bool, VideoBitReader::Failure> VideoBitReader::readFlag() {
  if (bitOffset_ >= bitCount()) return std::unexpected(Failure::truncated);
  return bitAt(bitOffset_++);
}

std::expected<std::uint32_t, VideoBitReader::Failure> VideoBitReader::readUE() {
  const std::size_t start = bitOffset_;
  int zeros = 0;
  while (true) {
    if (bitOffset_ >= bitCount()) break;
    if (bitAt(bitOffset_)) {
      ++bitOffset_;
      auto value = readBits(zeros);
      if (!value) break;
      // For the code 00101 there are two zeros, the bits 01 read as 1, and the result is 1 + (4 -
      // 1) = 4.
      return *value + ((std::uint32_t{1} << zeros) - 1);
    }
    if (zeros == 24) break;
    ++zeros;
    ++bitOffset_;
  }
  bitOffset_ = start;
  return std::unexpected(Failure::truncated);
}

std::expected<void, VideoBitReader::Failure> VideoBitReader::skipBits(std::size_t n) {
  // Compared by subtraction so that a huge n cannot wrap a sum; the offset never exceeds
  // bitCount(), so the difference cannot wrap either.
  if (n > bitCount() - bitOffset_) return std::unexpected(Failure::truncated);
  bitOffset_ += n;
  return {};
}

std::string_view description(VideoBitReader::Failure failure) {
  switch (failure) {
    case VideoBitReader::Failure::truncated: return "The bitstream ends before the field";
  }
  return "Bitstream failure";
}

}  // namespace qel::codecs
