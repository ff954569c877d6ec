// Writing bitstream fields for tests: fixed-width values, Exp-Golomb codes,
// and the byte form with zero fill.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::codecs::test {

class BitWriter {
 public:
  BitWriter& bits(std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits_.push_back(static_cast<std::uint8_t>((value >> i) & 1));
    return *this;
  }
  BitWriter& flag(bool value) { return bits(value ? 1 : 0, 1); }
  BitWriter& ue(std::uint32_t value) {
    const std::uint64_t coded = std::uint64_t{value} + 1;
    int length = 0;
    while ((coded >> (length + 1)) != 0) ++length;
    bits(0, length);
    return bits(coded, length + 1);
  }
  BitWriter& se(std::int32_t value) {
    return ue(value > 0 ? static_cast<std::uint32_t>(2 * value - 1) : static_cast<std::uint32_t>(-2 * value));
  }
  // rbsp_trailing_bits(): a 1 and zeros up to the byte boundary.
  BitWriter& trailing() {
    flag(true);
    while (bits_.size() % 8) flag(false);
    return *this;
  }
  std::size_t size() const { return bits_.size(); }

  // Zero-filled to whole bytes.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out((bits_.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits_.size(); ++i) {
      if (bits_[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    return out;
  }

 private:
  std::vector<std::uint8_t> bits_;
};

// Emulation prevention: a 03 before any byte of 00 to 03 that follows two zeros.
inline std::vector<std::uint8_t> escaped(const std::vector<std::uint8_t>& rbsp) {
  std::vector<std::uint8_t> out;
  int zeros = 0;
  for (const auto byte : rbsp) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

inline std::vector<std::uint8_t> withHeader(std::vector<std::uint8_t> header,
                                            const std::vector<std::uint8_t>& payload) {
  header.insert(header.end(), payload.begin(), payload.end());
  return header;
}

}  // namespace qel::codecs::test
