// Rewrites an H.264 SPS so that its VUI declares bitstream_restriction with
// max_num_reorder_frames 0, letting a decoder output each picture at once;
// every other bit of the SPS stays as it was. Interlaced-capable SPSs and
// anything this reader cannot follow to its trailing bits are refused.
//
// Thread note: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "codecs/video_bit_reader.hpp"

namespace qel::codecs {

struct H264LowLatencySPS {
  // The rewriter's reader: VideoBitReader's reads (at most 31 bits, at most
  // 24 leading zeros) with its own single failure.
  class Bits {
   public:
    enum class Failure : std::uint8_t { invalid };

    explicit Bits(std::vector<std::uint8_t> bytes) : reader_(std::move(bytes)) {}
    std::expected<std::uint32_t, Failure> readBits(int n) { return mapped(reader_.readBits(n)); }
    std::expected<std::uint32_t, Failure> readUE() { return mapped(reader_.readUE()); }
    std::size_t bitOffset() const { return reader_.bitOffset(); }
    std::size_t bitCount() const { return reader_.bitCount(); }
    const std::vector<std::uint8_t>& bytes() const { return reader_.bytes(); }

   private:
    static std::expected<std::uint32_t, Failure> mapped(std::expected<std::uint32_t, VideoBitReader::Failure> value) {
      if (!value) return std::unexpected(Failure::invalid);
      return *value;
    }
    VideoBitReader reader_;
  };

  // An SPS NAL unit (header byte, escaped payload) in, the rewritten unit in
  // the same form out; no value when the input is refused.
  static std::optional<std::vector<std::uint8_t>> rewrite(std::span<const std::uint8_t> sps);

  // hrd_parameters(), skipped; invalid for more than 32 CPB entries.
  static std::expected<void, Bits::Failure> skipHRDParameters(Bits& bits);
  // The Exp-Golomb code of v as single bits.
  static std::vector<std::uint8_t> ueBits(std::uint32_t v);
  // The first n bits of `bytes` as single bits, most significant first.
  static std::vector<std::uint8_t> leadingBits(std::size_t n, std::span<const std::uint8_t> bytes);
};

}  // namespace qel::codecs
