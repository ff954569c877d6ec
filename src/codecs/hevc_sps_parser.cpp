/*
 * Walks an H.265 sequence parameter set from the NAL header to the VUI's chroma location.
 * walkHEVCSPS does the reading and records how far the data reached; parseHEVCSPS wraps it and
 * passes on the info only of a complete walk. Reads are not checked one by one: the reader's
 * remaining bit count drops below zero once they pass the end, and the walk tests it at a few
 * points. Counts that drive loops are held to the standard's limits before use.
 */
#include "codecs/hevc_sps_parser.hpp"

#include <algorithm>

namespace qel::codecs {
namespace {

// H.265 ranges the walk holds counts to.
constexpr std::uint32_t kMaxShortTermRefPicSets = 64;
constexpr std::uint32_t kMaxPicturesPerSet = 16;              // MaxDpbSize
constexpr std::uint32_t kMaxDeltaPocMinus1 = (1u << 15) - 1;  // also abs_delta_rps_minus1
constexpr std::uint32_t kMaxLog2PocLsbMinus4 = 12;
constexpr std::uint32_t kMaxLongTermRefPicsSps = 32;

}  // namespace

namespace NALUParser {

// Moves past the scaling lists without keeping them. Some of the codes are signed, but signed and
// unsigned Exp-Golomb codes have equal length, so the unsigned read ends at the right bit.
void skipScalingListData(BitstreamReader& reader) {
  for (int sizeId = 0; sizeId < 4; ++sizeId) {
    // The largest size, 32x32, codes only two matrices, one intra and one inter; the smaller sizes
    // have one per colour component for each, hence six.
    const int matrices = sizeId == 3 ? 2 : 6;
    for (int matrixId = 0; matrixId < matrices; ++matrixId) {
      if (!reader.readBit()) {
        (void)reader.readExpGolomb();  // scaling_list_pred_matrix_id_delta
        continue;
      }
      if (sizeId > 1) (void)reader.readExpGolomb();  // scaling_list_dc_coef_minus8
      // Gives 16 for 4x4 and 64 for 8x8. The larger sizes would give 256 and 1024 but code only 64
      // values, which are upsampled.
      const int coefficients = std::min(64, 16 << (2 * sizeId));
      for (int i = 0; i < coefficients; ++i) (void)reader.readExpGolomb();
    }
  }
}

// Returns the set's picture order count deltas, negatives first from nearest to farthest, then
// positives in the same way. The next call needs this order, as its flags refer to the entries by
// position. No value means a count or delta is out of range, or more pictures are announced than
// the remaining bits can hold.
std::optional<std::vector<std::int32_t>> readShortTermRefPicSet(BitstreamReader& reader, bool isFirst,
                                                                const std::vector<std::int32_t>& previous) {
  // The first set has nothing to be predicted from and carries no flag, so isFirst must be tested
  // before the bit is read.
  if (!isFirst && reader.readBit()) {
    // Predicted from the previous set: each of its pictures and the current
    // one, moved by deltaRps, joins the new set when its flags say so.
    const bool negative = reader.readBit();
    const std::uint32_t absDeltaRpsMinus1 = reader.readExpGolomb();
    if (absDeltaRpsMinus1 > kMaxDeltaPocMinus1) return std::nullopt;
    const std::int32_t deltaRps =
        negative ? -static_cast<std::int32_t>(absDeltaRpsMinus1 + 1) : static_cast<std::int32_t>(absDeltaRpsMinus1 + 1);
    std::vector<std::int32_t> candidates = previous;
    // The current picture, at distance 0, comes last because its flags follow those of the
    // previous set's entries.
    candidates.push_back(0);
    std::vector<std::int32_t> negatives;
    std::vector<std::int32_t> positives;
    for (const auto candidate : candidates) {
      if (reader.bitsRemaining() < 1) continue;
      const bool used = reader.readBit();
      // The second flag is in the data only when the first is 0. Reading it regardless would shift
      // every later field by a bit.
      const bool useDelta = used ? false : reader.readBit();
      if (!used && !useDelta) continue;
      // From a previous set of -1, -2 and a deltaRps of -1, the candidates -1, -2, 0 become -2,
      // -3, -1, sorted below to -1, -2, -3. A result of 0 is the current picture itself and is
      // left out.
      const std::int32_t value = candidate + deltaRps;
      if (value < 0) negatives.push_back(value);
      if (value > 0) positives.push_back(value);
    }
    if (negatives.size() + positives.size() > kMaxPicturesPerSet) return std::nullopt;
    std::ranges::sort(negatives, std::greater<>());
    std::ranges::sort(positives);
    negatives.insert(negatives.end(), positives.begin(), positives.end());
    return negatives;
  }

  const std::uint32_t negativeCount = reader.readExpGolomb();
  const std::uint32_t positiveCount = reader.readExpGolomb();
  // Each count is tested alone first, so the 32-bit sum in the last test can't wrap around to a
  // small number.
  if (negativeCount > kMaxPicturesPerSet || positiveCount > kMaxPicturesPerSet ||
      negativeCount + positiveCount > kMaxPicturesPerSet) {
    return std::nullopt;
  }
  const std::int64_t pictures = std::int64_t{negativeCount} + positiveCount;
  const std::int64_t remaining = reader.bitsRemaining();
  // A picture takes at least two bits, a one-bit code and a flag, so 9 remaining bits allow at
  // most 4 pictures. This rejects impossible counts before the reserve.
  if ((remaining < 0 && pictures != 0) || pictures > remaining / 2) return std::nullopt;

  std::vector<std::int32_t> deltas;
  deltas.reserve(static_cast<std::size_t>(pictures));
  for (const auto [count, sign] : {std::pair{negativeCount, -1}, std::pair{positiveCount, 1}}) {
    // Each delta is coded as the distance from the one before, minus 1, and restarts at 0 for each
    // direction: coded 0 and 1 give -1 and -3 on the negative side.
    std::int32_t running = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t deltaMinus1 = reader.readExpGolomb();
      if (deltaMinus1 > kMaxDeltaPocMinus1) return std::nullopt;
      if (reader.bitsRemaining() >= 1) (void)reader.readBit();  // used_by_curr_pic flag
      running += sign * static_cast<std::int32_t>(deltaMinus1 + 1);
      deltas.push_back(running);
    }
  }
  return deltas;
}

std::optional<HEVCSPSInfo> parseHEVCSPS(std::span<const std::uint8_t> unit) {
  auto walk = detail::walkHEVCSPS(unit);
  if (!walk || !walk->complete) return std::nullopt;
  return walk->info;
}

}  // namespace NALUParser

namespace detail {

// A walk that met a value outside H.265's ranges after the size: what it
// read so far stands, the VUI stays unread.
HEVCSPSWalk refused(HEVCSPSWalk& walk) {
  walk.complete = false;
  return walk;
}

// Gives no value only for a unit under 5 bytes. Any other input yields a walk, even when reads ran
// past the end, so callers must look at complete, sizeInData and vuiInData before relying on the
// fields.
std::optional<HEVCSPSWalk> walkHEVCSPS(std::span<const std::uint8_t> unit) {
  if (unit.size() < 5) return std::nullopt;
  BitstreamReader reader(unit);
  HEVCSPSWalk walk;
  auto& info = walk.info;

  reader.skipBits(16);       // NAL unit header
  (void)reader.readBits(4);  // sps_video_parameter_set_id
  // Three bits hold at most 7, so the arrays of 8 below are large enough for every sub-layer.
  const std::uint32_t subLayers = reader.readBits(3);
  walk.maxSubLayersMinus1 = subLayers;
  walk.temporalIdNesting = reader.readBit();
  (void)reader.readBits(3);  // general_profile_space, general_tier_flag
  info.profileIdc = static_cast<std::uint8_t>(reader.readBits(5));
  reader.skipBits(80);       // compatibility flags, source, constraint and reserved bits
  (void)reader.readBits(8);  // general_level_idc
  bool profilePresent[8] = {};
  bool levelPresent[8] = {};
  for (std::uint32_t i = 0; i < subLayers; ++i) {
    profilePresent[i] = reader.readBit();
    levelPresent[i] = reader.readBit();
  }
  // The flag pairs are padded to eight entries whenever there are sub-layers: with 2 of them, 6
  // missing pairs make 12 bits to skip.
  if (subLayers > 0) reader.skipBits(2 * (8 - static_cast<std::int64_t>(subLayers)));
  for (std::uint32_t i = 0; i < subLayers; ++i) {
    // A sub-layer's profile part is 88 bits, the same 8 + 80 as the general one read above, and
    // its level is 8 bits.
    if (profilePresent[i]) reader.skipBits(88);
    if (levelPresent[i]) reader.skipBits(8);
  }

  (void)reader.readExpGolomb();  // sps_seq_parameter_set_id
  info.chromaFormatIdc = reader.readExpGolomb();
  if (info.chromaFormatIdc == 3) walk.separateColourPlane = reader.readBit();
  walk.picWidth = reader.readExpGolomb();
  walk.picHeight = reader.readExpGolomb();
  if (reader.readBit()) {
    for (auto& offset : walk.confWindow) offset = reader.readExpGolomb();
  }
  // Widened before adding, so a very large code can't wrap round to a plausible depth.
  info.bitDepthLuma = std::int64_t{reader.readExpGolomb()} + 8;
  info.bitDepthChroma = std::int64_t{reader.readExpGolomb()} + 8;
  // Noted here because later reads may run past the end and would then make a size that was read
  // correctly look cut off.
  walk.sizeInData = reader.bitsRemaining() >= 0;
  if (reader.bitsRemaining() < 1) return walk;

  const std::uint32_t log2MaxPocLsbMinus4 = reader.readExpGolomb();
  // Besides the range check, this bounds the skip in the long-term loop, which uses the value as a
  // bit width.
  if (log2MaxPocLsbMinus4 > kMaxLog2PocLsbMinus4) return refused(walk);
  const bool orderingInfoForEachLayer = reader.readBit();
  // Without the flag only one set of three values is coded; with it, there is one for each
  // sub-layer, including the highest.
  for (std::uint32_t i = 0; i <= (orderingInfoForEachLayer ? subLayers : 0); ++i) {
    for (int field = 0; field < 3; ++field) (void)reader.readExpGolomb();
  }
  for (int field = 0; field < 6; ++field) (void)reader.readExpGolomb();  // block sizes and depths
  // The second bit says whether lists are coded and is present only when the first enables
  // scaling, which the short-circuit follows.
  if (reader.readBit() && reader.readBit()) NALUParser::skipScalingListData(reader);
  (void)reader.readBits(2);    // amp_enabled_flag, sample_adaptive_offset_enabled_flag
  if (reader.readBit()) {      // pcm_enabled_flag
    (void)reader.readBits(8);  // PCM sample bit depths
    (void)reader.readExpGolomb();
    (void)reader.readExpGolomb();
    (void)reader.readBit();  // pcm_loop_filter_disabled_flag
  }

  const std::uint32_t setCount = reader.readExpGolomb();
  if (setCount > kMaxShortTermRefPicSets) return refused(walk);
  std::vector<std::int32_t> previous;
  // The sets can't be skipped by length: a predicted set has as many flags as its predecessor has
  // pictures, so each must be decoded to find where the next begins.
  for (std::uint32_t i = 0; i < setCount; ++i) {
    auto set = NALUParser::readShortTermRefPicSet(reader, i == 0, previous);
    if (!set) return refused(walk);
    previous = std::move(*set);
  }
  if (reader.readBit()) {  // long_term_ref_pics_present_flag
    const std::uint32_t longTermCount = reader.readExpGolomb();
    if (longTermCount > kMaxLongTermRefPicsSps) return refused(walk);
    for (std::uint32_t i = 0; i < longTermCount; ++i) {
      // The width is the coded value plus 4, so a value of 4 means 8 bits for each entry.
      reader.skipBits(static_cast<std::int64_t>(log2MaxPocLsbMinus4) + 4);  // lt_ref_pic_poc_lsb_sps
      (void)reader.readBit();                                               // used_by_curr_pic_lt_sps_flag
    }
  }
  (void)reader.readBits(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag

  // No VUI is a valid ending, but a zero bit may also come from beyond the data, so the remaining
  // count settles which it was.
  if (!reader.readBit()) {  // vui_parameters_present_flag
    walk.vuiInData = reader.bitsRemaining() >= 0;
    return walk;
  }
  // The && chain keeps each read conditional: the 8-bit code is there only after a set flag, and
  // the 32 bits of explicit ratio only after the code 255.
  if (reader.readBit() && reader.readBits(8) == 255) reader.skipBits(32);  // aspect ratio, SAR
  if (reader.readBit()) (void)reader.readBit();                            // overscan_appropriate_flag
  if (reader.readBit()) {                                                  // video_signal_type_present_flag
    (void)reader.readBits(3);                                              // video_format
    info.fullRangeVideo = reader.readBit();
    if (reader.readBit()) {  // colour_description_present_flag
      info.colourPrimaries = static_cast<std::uint8_t>(reader.readBits(8));
      info.transferCharacteristics = static_cast<std::uint8_t>(reader.readBits(8));
      info.matrixCoefficients = static_cast<std::uint8_t>(reader.readBits(8));
    }
  }
  if (reader.readBit()) {  // chroma_loc_info_present_flag
    const std::uint32_t top = reader.readExpGolomb();
    // The top field's value comes first in the data, so it is read in a statement of its own
    // before the bottom one.
    info.chromaLocation = NALUParser::ChromaLocation{top, reader.readExpGolomb()};
  }
  walk.vuiInData = reader.bitsRemaining() >= 0;
  return walk;
}

}  // namespace detail
}  // namespace qel::codecs
