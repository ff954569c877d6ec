#include "codecs/bitstream_reader.hpp"

#include <limits>

namespace qel::codecs {

BitstreamReader::BitstreamReader(std::span<const std::uint8_t> unit) {
  data_.reserve(unit.size());
  std::size_t i = 0;
  while (i < unit.size()) {
    if (i + 2 < unit.size() && unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 3) {
      data_.push_back(0);
      data_.push_back(0);
      i += 3;
    } else {
      data_.push_back(unit[i]);
      i += 1;
    }
  }
}

bool BitstreamReader::readBit() {
  if (bitOffset_ < 0 || bitsRemaining() < 1) return false;
  const auto index = static_cast<std::size_t>(bitOffset_);
  const bool bit = (data_[index / 8] >> (7 - index % 8)) & 1;
  ++bitOffset_;
  return bit;
}

std::uint32_t BitstreamReader::readBits(int n) {
  std::uint32_t value = 0;
  for (int i = 0; i < n && i < 32; ++i) value = (value << 1) | static_cast<std::uint32_t>(readBit());
  return value;
}

void BitstreamReader::skipBits(std::int64_t n) {
  // The offset only needs to stay past the end; saturating keeps a hostile
  // count from overflowing it.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 2;
  bitOffset_ = (n > limit - bitOffset_) ? limit : bitOffset_ + n;
}

std::uint32_t BitstreamReader::readExpGolomb() {
  int zeros = 0;
  while (!readBit()) {
    if (bitsRemaining() < 1) break;  // ran out: the zero just read does not count
    if (++zeros == 32) return 0;
  }
  const std::uint32_t value = readBits(zeros);
  return ((std::uint32_t{1} << zeros) - 1) + value;
}

}  // namespace qel::codecs
