// The lenient bit reader of the HEVC SPS parser and the SEI search: it works
// on the RBSP (emulation-prevention bytes removed) and never fails; every
// bit past the end reads as 0, and the caller looks at bitsRemaining where
// running out matters.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qel::codecs {

class BitstreamReader {
 public:
  // A reader over `unit` with every 03 of a 00 00 03 removed.
  explicit BitstreamReader(std::span<const std::uint8_t> unit);

  // The next bit; false, without moving, when no bit is left.
  bool readBit();
  // The next n bits (at most 32), most significant first; missing bits are 0.
  std::uint32_t readBits(int n);
  // Moves n bits on without any check; the offset may pass the end.
  void skipBits(std::int64_t n);
  // ue(v): leading zeros up to the first 1 (a zero read as the data ends
  // is not counted; 32 zeros give 0), then as many value bits.
  std::uint32_t readExpGolomb();

  // 8 × bytes − bitOffset; negative after a skip past the end.
  std::int64_t bitsRemaining() const { return static_cast<std::int64_t>(data_.size()) * 8 - bitOffset_; }
  std::int64_t bitOffset() const { return bitOffset_; }
  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
  std::int64_t bitOffset_ = 0;
};

}  // namespace qel::codecs
