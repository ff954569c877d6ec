/*
 * Reads just enough of an H.264 or HEVC sequence parameter set to learn its chroma format and bit
 * depth. The entry point checks the NAL type, cuts off the header, removes the
 * emulation-prevention bytes and passes the rest to the reader for that codec. Both readers walk
 * the fields in bitstream order, since variable-length codes leave no fixed offsets to jump to,
 * and they stop once the bit depths are known.
 */
#include "codecs/video_format_sps.hpp"

#include <algorithm>
#include <array>

#include "codecs/video_bit_reader.hpp"

namespace qel::codecs {
namespace {

using Format = VideoFormatSPS::Format;

// Profiles whose SPS codes chroma_format_idc and the bit depths.
constexpr std::array<std::uint32_t, 13> kHighProfiles = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};

bool isHighProfile(std::uint32_t profileIdc) {
  return std::ranges::find(kHighProfiles, profileIdc) != kHighProfiles.end();
}

std::optional<Format> parseH264(std::vector<std::uint8_t> rbsp) {
  if (rbsp.size() < 3) return std::nullopt;
  // Taken before the move below, which hands the bytes to the reader.
  const std::uint32_t profileIdc = rbsp[0];
  VideoBitReader reader(std::move(rbsp));
  QEL_SKIP_OR_NULLOPT(reader.skipBits(24));
  QEL_SKIP_OR_NULLOPT(reader.readUE());  // seq_parameter_set_id
  // Other profiles do not code these fields; H.264 then implies 4:2:0 at 8 bits.
  if (!isHighProfile(profileIdc)) return Format{1, 8};
  std::uint32_t chromaFormatIdc = 0;
  QEL_READ_OR_NULLOPT(chromaFormatIdc, reader.readUE());
  if (chromaFormatIdc > 3) return std::nullopt;
  // Only 4:4:4 codes the separate colour plane flag, so skipping it for other formats would shift
  // every later field.
  if (chromaFormatIdc == 3) QEL_SKIP_OR_NULLOPT(reader.skipBits(1));
  std::uint32_t lumaMinus8 = 0;
  std::uint32_t chromaMinus8 = 0;
  QEL_READ_OR_NULLOPT(lumaMinus8, reader.readUE());
  QEL_READ_OR_NULLOPT(chromaMinus8, reader.readUE());
  // An offset of 6 means 14 bits, the H.264 maximum. Format holds one depth, so differing luma and
  // chroma depths give no value.
  if (lumaMinus8 > 6 || lumaMinus8 != chromaMinus8) return std::nullopt;
  return Format{static_cast<int>(chromaFormatIdc), static_cast<int>(lumaMinus8) + 8};
}

std::optional<Format> parseHEVC(std::vector<std::uint8_t> rbsp) {
  if (rbsp.empty()) return std::nullopt;
  // The first byte is a 4-bit id, this 3-bit count and a flag: 0x03 gives 1.
  const std::uint32_t maxSubLayersMinus1 = (rbsp[0] >> 1) & 7;
  if (maxSubLayersMinus1 == 7 || rbsp.size() < 13) return std::nullopt;
  VideoBitReader reader(std::move(rbsp));
  QEL_SKIP_OR_NULLOPT(reader.skipBits(104));  // ids, sub-layer count, nesting, general profile, tier, level
  bool profilePresent[7] = {};
  bool levelPresent[7] = {};
  for (std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    QEL_READ_OR_NULLOPT(profilePresent[i], reader.readFlag());
    QEL_READ_OR_NULLOPT(levelPresent[i], reader.readFlag());
  }
  // With a count of 2, four flag bits end at offset 108, and 12 more are skipped to reach 120.
  if (maxSubLayersMinus1 > 0) {
    // The flags and the reserved two-bit fields fill 16 bits.
    QEL_SKIP_OR_NULLOPT(reader.skipBits(120 - reader.bitOffset()));
    for (std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
      if (profilePresent[i]) QEL_SKIP_OR_NULLOPT(reader.skipBits(88));
      if (levelPresent[i]) QEL_SKIP_OR_NULLOPT(reader.skipBits(8));
    }
  }
  QEL_SKIP_OR_NULLOPT(reader.readUE());  // sps_seq_parameter_set_id
  std::uint32_t chromaFormatIdc = 0;
  QEL_READ_OR_NULLOPT(chromaFormatIdc, reader.readUE());
  if (chromaFormatIdc > 3) return std::nullopt;
  if (chromaFormatIdc == 3) QEL_SKIP_OR_NULLOPT(reader.skipBits(1));
  QEL_SKIP_OR_NULLOPT(reader.readUE());  // pic_width_in_luma_samples
  QEL_SKIP_OR_NULLOPT(reader.readUE());  // pic_height_in_luma_samples
  bool conformanceWindow = false;
  QEL_READ_OR_NULLOPT(conformanceWindow, reader.readFlag());
  if (conformanceWindow) {
    for (int i = 0; i < 4; ++i) QEL_SKIP_OR_NULLOPT(reader.readUE());
  }
  std::uint32_t lumaMinus8 = 0;
  std::uint32_t chromaMinus8 = 0;
  QEL_READ_OR_NULLOPT(lumaMinus8, reader.readUE());
  QEL_READ_OR_NULLOPT(chromaMinus8, reader.readUE());
  // HEVC stops at 12 bits, hence 4 here.
  if (lumaMinus8 > 4 || lumaMinus8 != chromaMinus8) return std::nullopt;
  return Format{static_cast<int>(chromaFormatIdc), static_cast<int>(lumaMinus8) + 8};
}

}  // namespace

std::vector<std::uint8_t> VideoFormatSPS::rbsp(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(payload.size());
  int zeros = 0;
  for (const auto byte : payload) {
    if (zeros >= 2 && byte == 0x03) {
      // Restarting the count means the next 03 needs two new zeros before it: 00 00 03 00 03
      // becomes 00 00 00 03.
      zeros = 0;
      continue;
    }
    bytes.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return bytes;
}

std::optional<VideoFormatSPS::Format> VideoFormatSPS::parse(std::span<const std::uint8_t> sps, std::string_view codec) {
  const bool h264 = codec == "h264";
  const std::size_t headerLength = h264 ? 1 : 2;
  if (sps.size() <= headerLength) return std::nullopt;
  // For example, 0x67 & 0x1F is 7 in H.264, and 0x42 >> 1 is 33 in HEVC.
  const bool isSPS = h264 ? (sps[0] & 0x1F) == 7 : ((sps[0] >> 1) & 0x3F) == 33;
  if (!isSPS) return std::nullopt;
  auto payload = rbsp(sps.subspan(headerLength));
  return h264 ? parseH264(std::move(payload)) : parseHEVC(std::move(payload));
}

}  // namespace qel::codecs
