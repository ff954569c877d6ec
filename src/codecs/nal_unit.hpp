// NAL units of H.264 and HEVC streams: the codec whose header rule applies
// and one unit with its type.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::codecs {

// H.264 has a one-byte NAL header, HEVC a two-byte one with the type in
// other bits; every operation that reads a type takes the codec.
enum class NALCodec : std::uint8_t { h264, hevc };

struct NALUnit {
  std::uint8_t type = 0;           // nal_unit_type by the codec's rule
  std::vector<std::uint8_t> data;  // header and payload as in the stream, no start code or length
  bool isParameterSet = false;     // SPS/PPS (H.264), VPS/SPS/PPS (HEVC)

  friend bool operator==(const NALUnit&, const NALUnit&) = default;
};

// nal_unit_type of a unit whose first byte is `firstByte`.
constexpr std::uint8_t nalUnitType(std::uint8_t firstByte, NALCodec codec) {
  return codec == NALCodec::h264 ? static_cast<std::uint8_t>(firstByte & 0x1F)
                                 : static_cast<std::uint8_t>((firstByte >> 1) & 0x3F);
}

constexpr bool isParameterSetType(std::uint8_t type, NALCodec codec) {
  return codec == NALCodec::h264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
}

}  // namespace qel::codecs
