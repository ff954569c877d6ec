/*
 * Walks the bits of an H.264 sequence parameter set in the standard's order and keeps what
 * describes the picture: profile, chroma format, bit depths, cropped size and colour signalling.
 * readH264SPS checks the NAL header and hands the payload to readFields, which calls
 * skipScalingList and readVuiColour on the way. Fields carry no position of their own, so even
 * unwanted ones must be passed over exactly or everything after them is misread. A failure before
 * the VUI flag gives no result; from there on it only costs the VUI's values.
 */
#include "codecs/h264_sps_reader.hpp"

#include <algorithm>
#include <array>

#include "codecs/video_bit_reader.hpp"
#include "codecs/video_format_sps.hpp"

namespace qel::codecs::detail {
namespace {

constexpr std::array<std::uint32_t, 13> kHighProfiles = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};

// scaling_list(): only the deltas' count depends on the values read.
std::expected<void, VideoBitReader::Failure> skipScalingList(VideoBitReader& reader, int size) {
  // Both scales start at 8, as the standard prescribes. The values are tracked only because a
  // nextScale of 0 ends the coded deltas before size is reached.
  int lastScale = 8;
  int nextScale = 8;
  for (int j = 0; j < size && nextScale != 0; ++j) {
    std::uint32_t code = 0;
    QEL_READ_OR_RETURN(code, reader.readUE());
    // Turns the unsigned Exp-Golomb code into its signed value: codes 1, 2, 3, 4 become 1, -1, 2,
    // -2.
    const int delta = (code & 1) ? static_cast<int>((code + 1) / 2) : -static_cast<int>(code / 2);
    // A value out of range is reported with the same failure as data that ends early, here and in
    // readFields, so callers can't tell the two apart.
    if (delta < -128 || delta > 127) return std::unexpected(VideoBitReader::Failure::truncated);
    // Adding 256 keeps the left side of % from going negative: from 8, a delta of -128 gives 136,
    // while a delta of -8 gives 0 and ends the list.
    nextScale = (lastScale + delta + 256) % 256;
    if (nextScale != 0) lastScale = nextScale;
  }
  return {};
}

struct VuiColour {
  std::optional<bool> fullRangeVideo;
  std::optional<std::uint32_t> primaries, transfer, matrix, top, bottom;
};

// Reads the VUI only as far as the chroma location. The result is all or nothing: a read that
// fails returns the failure in place of vui, so colour values read before it are dropped as well.
std::expected<VuiColour, VideoBitReader::Failure> readVuiColour(VideoBitReader& reader) {
  VuiColour vui;
  bool flag = false;
  QEL_READ_OR_RETURN(flag, reader.readFlag());  // aspect_ratio_info_present_flag
  if (flag) {
    std::uint32_t idc = 0;
    QEL_READ_OR_RETURN(idc, reader.readBits(8));
    // Only the value 255 (Extended_SAR) is followed by an explicit ratio, 16 bits each for width
    // and height.
    if (idc == 255) QEL_SKIP_OR_RETURN(reader.skipBits(32));
  }
  QEL_READ_OR_RETURN(flag, reader.readFlag());  // overscan_info_present_flag
  if (flag) QEL_SKIP_OR_RETURN(reader.skipBits(1));
  QEL_READ_OR_RETURN(flag, reader.readFlag());  // video_signal_type_present_flag
  if (flag) {
    QEL_SKIP_OR_RETURN(reader.skipBits(3));  // video_format
    bool fullRange = false;
    bool colourDescription = false;
    QEL_READ_OR_RETURN(fullRange, reader.readFlag());
    QEL_READ_OR_RETURN(colourDescription, reader.readFlag());
    vui.fullRangeVideo = fullRange;
    if (colourDescription) {
      std::uint32_t primaries = 0, transfer = 0, matrix = 0;
      QEL_READ_OR_RETURN(primaries, reader.readBits(8));
      QEL_READ_OR_RETURN(transfer, reader.readBits(8));
      QEL_READ_OR_RETURN(matrix, reader.readBits(8));
      vui.primaries = primaries;
      vui.transfer = transfer;
      vui.matrix = matrix;
    }
  }
  QEL_READ_OR_RETURN(flag, reader.readFlag());  // chroma_loc_info_present_flag
  if (flag) {
    std::uint32_t top = 0, bottom = 0;
    QEL_READ_OR_RETURN(top, reader.readUE());
    QEL_READ_OR_RETURN(bottom, reader.readUE());
    vui.top = top;
    vui.bottom = bottom;
  }
  return vui;
}

std::expected<H264SPSFields, VideoBitReader::Failure> readFields(VideoBitReader& reader) {
  using Failure = VideoBitReader::Failure;
  H264SPSFields sps;
  QEL_READ_OR_RETURN(sps.profileIdc, reader.readBits(8));
  QEL_SKIP_OR_RETURN(reader.skipBits(16));  // constraint flags, level_idc
  std::uint32_t value = 0;
  QEL_READ_OR_RETURN(value, reader.readUE());  // seq_parameter_set_id
  if (value > 31) return std::unexpected(Failure::truncated);
  // Only these profiles code the chroma format, bit depths and scaling matrices. For any other
  // profile the defaults of H264SPSFields stand, 4:2:0 at 8 bits, and the next field follows at
  // once.
  if (std::ranges::find(kHighProfiles, sps.profileIdc) != kHighProfiles.end()) {
    QEL_READ_OR_RETURN(sps.chromaFormatIdc, reader.readUE());
    if (sps.chromaFormatIdc > 3) return std::unexpected(Failure::truncated);
    if (sps.chromaFormatIdc == 3) {
      QEL_READ_OR_RETURN(sps.separateColourPlane, reader.readFlag());
    }
    std::uint32_t lumaMinus8 = 0, chromaMinus8 = 0;
    QEL_READ_OR_RETURN(lumaMinus8, reader.readUE());
    QEL_READ_OR_RETURN(chromaMinus8, reader.readUE());
    if (lumaMinus8 > 6 || chromaMinus8 > 6) return std::unexpected(Failure::truncated);
    sps.bitDepthLuma = lumaMinus8 + 8;
    sps.bitDepthChroma = chromaMinus8 + 8;
    QEL_SKIP_OR_RETURN(reader.skipBits(1));  // qpprime_y_zero_transform_bypass_flag
    bool scalingMatrix = false;
    QEL_READ_OR_RETURN(scalingMatrix, reader.readFlag());
    if (scalingMatrix) {
      // 4:4:4 has six 8x8 lists where the other formats have two, hence 12 against 8. The first
      // six lists are 4x4 with 16 entries, the rest 8x8 with 64.
      const int lists = sps.chromaFormatIdc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        bool present = false;
        QEL_READ_OR_RETURN(present, reader.readFlag());
        if (present) QEL_SKIP_OR_RETURN(skipScalingList(reader, i < 6 ? 16 : 64));
      }
    }
  }
  QEL_READ_OR_RETURN(value, reader.readUE());  // log2_max_frame_num_minus4
  if (value > 12) return std::unexpected(Failure::truncated);
  std::uint32_t pocType = 0;
  QEL_READ_OR_RETURN(pocType, reader.readUE());
  if (pocType == 0) {
    QEL_READ_OR_RETURN(value, reader.readUE());  // log2_max_pic_order_cnt_lsb_minus4
    if (value > 12) return std::unexpected(Failure::truncated);
  } else if (pocType == 1) {
    QEL_SKIP_OR_RETURN(reader.skipBits(1));
    // This offset and the ones below are signed, but signed and unsigned Exp-Golomb codes are
    // equally long, so readUE passes over them correctly as long as the value is not used.
    QEL_SKIP_OR_RETURN(reader.readUE());  // offset_for_non_ref_pic
    QEL_SKIP_OR_RETURN(reader.readUE());  // offset_for_top_to_bottom_field
    std::uint32_t cycle = 0;
    QEL_READ_OR_RETURN(cycle, reader.readUE());
    if (cycle > 255) return std::unexpected(Failure::truncated);
    for (std::uint32_t i = 0; i < cycle; ++i) QEL_SKIP_OR_RETURN(reader.readUE());
  } else if (pocType > 2) {
    return std::unexpected(Failure::truncated);
  }
  QEL_SKIP_OR_RETURN(reader.readUE());     // max_num_ref_frames
  QEL_SKIP_OR_RETURN(reader.skipBits(1));  // gaps_in_frame_num_value_allowed_flag
  std::uint32_t widthMbsMinus1 = 0, heightMapUnitsMinus1 = 0;
  QEL_READ_OR_RETURN(widthMbsMinus1, reader.readUE());
  QEL_READ_OR_RETURN(heightMapUnitsMinus1, reader.readUE());
  bool frameMbsOnly = false;
  QEL_READ_OR_RETURN(frameMbsOnly, reader.readFlag());
  if (!frameMbsOnly) QEL_SKIP_OR_RETURN(reader.skipBits(1));  // mb_adaptive_frame_field_flag
  QEL_SKIP_OR_RETURN(reader.skipBits(1));                     // direct_8x8_inference_flag
  std::int64_t crop[4] = {0, 0, 0, 0};                        // left, right, top, bottom
  bool cropping = false;
  QEL_READ_OR_RETURN(cropping, reader.readFlag());
  if (cropping) {
    for (auto& offset : crop) {
      QEL_READ_OR_RETURN(value, reader.readUE());
      offset = value;
    }
  }
  // When fields are allowed, one map unit row stands for two macroblock rows, so both the coded
  // height and the vertical crop unit double.
  const std::int64_t frameHeightFactor = frameMbsOnly ? 1 : 2;
  const bool hasChroma = sps.chromaFormatIdc != 0 && !sps.separateColourPlane;
  // Crop offsets count chroma samples, so a unit is 2x2 luma samples for 4:2:0, 2x1 for 4:2:2 and
  // 1x1 for 4:4:4, monochrome or separately coded planes.
  const std::int64_t cropUnitX = hasChroma && sps.chromaFormatIdc != 3 ? 2 : 1;
  const std::int64_t cropUnitY = (hasChroma && sps.chromaFormatIdc == 1 ? 2 : 1) * frameHeightFactor;
  // Computed in 64 bits so that no 32-bit count can overflow. For 1080 progressive lines, 68 map
  // units give 1088 rows, and a bottom offset of 4 in units of 2 takes off 8.
  sps.width = (std::int64_t{widthMbsMinus1} + 1) * 16 - cropUnitX * (crop[0] + crop[1]);
  sps.height = (std::int64_t{heightMapUnitsMinus1} + 1) * 16 * frameHeightFactor - cropUnitY * (crop[2] + crop[3]);

  bool vuiPresent = false;
  // Unlike the reads above, a failure here is not returned: the size is already known, so data
  // ending at this flag counts as having no VUI.
  if (auto flag = reader.readFlag(); flag) vuiPresent = *flag;
  if (vuiPresent) {
    if (auto vui = readVuiColour(reader)) {
      sps.fullRangeVideo = vui->fullRangeVideo;
      sps.colourPrimaries = vui->primaries;
      sps.transferCharacteristics = vui->transfer;
      sps.matrixCoefficients = vui->matrix;
      sps.chromaLocationTop = vui->top;
      sps.chromaLocationBottom = vui->bottom;
    }
  }
  return sps;
}

}  // namespace

std::optional<H264SPSFields> readH264SPS(std::span<const std::uint8_t> unit) {
  // The low five bits hold the NAL unit type and the top bit must be 0. For example, 0x67 passes,
  // since 0x67 & 0x1F is 7.
  if (unit.size() < 2 || (unit[0] & 0x1F) != 7 || (unit[0] & 0x80) != 0) return std::nullopt;
  VideoBitReader reader(VideoFormatSPS::rbsp(unit.subspan(1)));
  auto fields = readFields(reader);
  if (!fields) return std::nullopt;
  return *fields;
}

}  // namespace qel::codecs::detail
