/*
 * Walks an H.264 SPS bit by bit up to the colour description and keeps the few values needed to
 * judge an encoder's output. The unit is first stripped of its header and emulation prevention
 * bytes, then read strictly in syntax order, since each field's position depends on those before
 * it. Unneeded fields are therefore still read and discarded. Failures collect in the bit reader's
 * sticky flag, which the parser checks once at the end and in its loops.
 */
#include "codecs/encoder/h264_sps_parser.hpp"

#include <vector>

namespace qel::codecs {
namespace {

// MSB first. Reading past the end yields 0 and clears `ok` for good.
class ObservationBitReader {
 public:
  explicit ObservationBitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }

  std::uint32_t bit() {
    // Checked before the access, so the index below stays inside the span.
    if (position_ >= bytes_.size() * 8) {
      ok_ = false;
      return 0;
    }
    // Position 10, for example, is byte 1 shifted right by 5, the third bit from the top.
    const std::uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u;
    ++position_;
    return value;
  }

  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    // A value cut short by the end of the data is dropped whole, not returned in part.
    return ok_ ? value : 0;
  }

  // Unsigned Exp-Golomb: count the zeros before the first 1, then read as many bits again. The
  // bits 00101 have two zeros and the suffix 01, giving 3 + 1 = 4.
  std::uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      // bit() returns 0 past the end, so without this test missing data would look like more
      // leading zeros.
      if (!ok_) return 0;
      // Thirty zeros at most keep the shift and the sum below within 32 bits.
      if (++zeros > 30) {
        ok_ = false;
        return 0;
      }
    }
    if (!ok_) return 0;
    return ((1u << zeros) - 1u) + bits(zeros);
  }

  std::int64_t se() {
    const std::uint32_t k = ue();
    // Signed codes alternate around zero: k of 1, 2, 3, 4 stands for 1, -1, 2, -2, and 0 stays 0.
    return (k & 1u) ? static_cast<std::int64_t>((k + 1) / 2) : -static_cast<std::int64_t>(k / 2);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

// The payload after the header byte with emulation prevention removed.
std::vector<std::uint8_t> rbspOf(std::span<const std::uint8_t> unit) {
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(unit.size());
  int zeros = 0;
  // Starts at 1 to leave out the NAL header byte.
  for (std::size_t i = 1; i < unit.size(); ++i) {
    const std::uint8_t byte = unit[i];
    // The sequence 00 00 03 01 becomes 00 00 01. Leaving the 03 in would shift every later field
    // by eight bits.
    if (byte == 0x03 && zeros >= 2) {
      if (i + 1 >= unit.size()) break;
      // The zeros before the removed byte no longer count, so in 00 00 03 03 the second 03 is kept
      // as data.
      zeros = 0;
      continue;  // the next byte is data whatever it is
    }
    rbsp.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return rbsp;
}

// For these profiles the SPS carries chroma format, depths and scaling lists right after its id. A
// wrong answer here would make every later field be read from the wrong bits.
bool hasHighProfileSyntax(std::uint32_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: return true;
    default: return false;
  }
}

void skipScalingList(ObservationBitReader& reader, int size) {
  std::int64_t last = 8;
  std::int64_t next = 8;
  for (int j = 0; j < size && reader.ok(); ++j) {
    if (next != 0) {
      const std::int64_t delta = reader.se();
      // The second modulo keeps the scale in 0 to 255 when the sum is negative: 8 + (-10) gives
      // -2, which becomes 254.
      next = ((last + delta) % 256 + 256) % 256;
    }
    if (next == 0) return;  // the rest of the list repeats the last scale
    last = next;
  }
}

}  // namespace

std::optional<H264SPSObservation> parseH264SPS(std::span<const std::uint8_t> unit) {
  if (unit.empty()) return std::nullopt;
  const auto rbsp = rbspOf(unit);
  ObservationBitReader reader(rbsp);
  H264SPSObservation sps;
  sps.profileIdc = reader.bits(8);
  reader.bits(8);  // constraint flags, reserved bits
  reader.bits(8);  // level_idc
  reader.ue();     // seq_parameter_set_id
  if (hasHighProfileSyntax(static_cast<std::uint32_t>(sps.profileIdc))) {
    sps.chromaFormatIdc = reader.ue();
    if (sps.chromaFormatIdc == 3) reader.bit();  // separate_colour_plane_flag
    const std::int64_t lumaDepth = std::int64_t{reader.ue()} + 8;
    const std::int64_t chromaDepth = std::int64_t{reader.ue()} + 8;
    reader.bit();  // qpprime_y_zero_transform_bypass_flag
    if (reader.bit()) {
      // 4:4:4 has six 8x8 lists instead of two. The first six lists hold 16 entries, the rest 64.
      const int lists = sps.chromaFormatIdc == 3 ? 12 : 8;
      for (int i = 0; i < lists && reader.ok(); ++i) {
        if (reader.bit()) skipScalingList(reader, i < 6 ? 16 : 64);
      }
    }
    // Profiles without this block keep the defaults, 8 bits and 4:2:0.
    if (lumaDepth != chromaDepth) return std::nullopt;
    sps.bitDepth = lumaDepth;
  }
  reader.ue();  // log2_max_frame_num_minus4
  const std::uint32_t pocType = reader.ue();
  if (pocType == 0) {
    reader.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    reader.bit();  // delta_pic_order_always_zero_flag
    reader.se();   // offset_for_non_ref_pic
    reader.se();   // offset_for_top_to_bottom_field
    const std::uint32_t cycle = reader.ue();
    // Bounds the loop below, whose count comes straight from the data.
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle && reader.ok(); ++i) reader.se();
  }
  reader.ue();                          // max_num_ref_frames
  reader.bit();                         // gaps_in_frame_num_value_allowed_flag
  reader.ue();                          // pic_width_in_mbs_minus1
  reader.ue();                          // pic_height_in_map_units_minus1
  if (reader.bit() == 0) reader.bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  reader.bit();                         // direct_8x8_inference_flag
  if (reader.bit()) {                   // frame_cropping_flag
    for (int i = 0; i < 4; ++i) reader.ue();
  }
  if (reader.bit()) {                              // vui_parameters_present_flag
    if (reader.bit()) {                            // aspect_ratio_info_present_flag
      // 255 marks an explicit aspect ratio, followed by two 16-bit numbers.
      if (reader.bits(8) == 255) reader.bits(32);  // sar_width, sar_height
    }
    if (reader.bit()) reader.bit();  // overscan_info_present_flag, overscan_appropriate_flag
    if (reader.bit()) {              // video_signal_type_present_flag
      reader.bits(3);                // video_format
      sps.fullRange = reader.bit() == 1;
      if (reader.bit()) {  // colour_description_present_flag
        sps.primaries = static_cast<std::uint8_t>(reader.bits(8));
        sps.transfer = static_cast<std::uint8_t>(reader.bits(8));
        sps.matrix = static_cast<std::uint8_t>(reader.bits(8));
      }
    }
  }
  // One test covers all reads above, because the flag stays cleared once a read has failed.
  if (!reader.ok()) return std::nullopt;
  return sps;
}

}  // namespace qel::codecs
