/*
 * Builds a video format description from the parameter sets found among a stream's NAL units.
 * createFormatDescription filters the units and picks the codec's path. The HEVC path parses the
 * SPS first and hands its colour and depth facts over as extensions, while the H.264 path makes
 * the description first and then re-makes it with two keys added. A missing set or a refused
 * description gives nullopt, but an SPS that cannot be parsed costs only the extra extensions.
 */
#include "codecs/format_description_builder.hpp"

#include <string>

#include "codecs/parameter_set_format_description.hpp"
#include "codecs/video_format_sps.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::codecs::NALUParser {
namespace {

using namespace platform;

// Maps the SPS's colour code to the CoreVideo text. nullopt makes the caller leave the key out, as
// for 2 (unspecified); a code without a case, such as 1, gets the BT.709 text.
std::optional<std::string_view> primariesText(std::uint8_t code) {
  switch (code) {
    case 2:
    case 10: return std::nullopt;
    case 5: return kCVImageBufferColorPrimaries_EBU_3213;
    case 6: return kCVImageBufferColorPrimaries_SMPTE_C;
    case 9: return kCVImageBufferColorPrimaries_ITU_R_2020;
    case 11: return kCVImageBufferColorPrimaries_DCI_P3;
    case 12: return kCVImageBufferColorPrimaries_P3_D65;
    default: return kCVImageBufferColorPrimaries_ITU_R_709_2;
  }
}

std::optional<std::string_view> transferText(std::uint8_t code) {
  switch (code) {
    case 2: return std::nullopt;
    case 7: return kCVImageBufferTransferFunction_SMPTE_240M_1995;
    case 8: return kCVImageBufferTransferFunction_Linear;
    case 13: return kCVImageBufferTransferFunction_sRGB;
    // 14 and 15 are the 10-bit and 12-bit forms of the same BT.2020 curve, so they share one text.
    case 14:
    case 15: return kCVImageBufferTransferFunction_ITU_R_2020;
    case 16: return kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ;
    case 17: return kCVImageBufferTransferFunction_SMPTE_ST_428_1;
    case 18: return kCVImageBufferTransferFunction_ITU_R_2100_HLG;
    default: return kCVImageBufferTransferFunction_ITU_R_709_2;
  }
}

std::optional<std::string_view> matrixText(std::uint8_t code) {
  switch (code) {
    // 0 means the samples are not YCbCr at all and 2 means unspecified, so neither yields a
    // matrix.
    case 0:
    case 2: return std::nullopt;
    case 5:
    case 6: return kCVImageBufferYCbCrMatrix_ITU_R_601_4;
    case 9: return kCVImageBufferYCbCrMatrix_ITU_R_2020;
    default: return kCVImageBufferYCbCrMatrix_ITU_R_709_2;
  }
}

std::optional<std::string_view> chromaLocationText(std::uint32_t type) {
  // The type is the index into this table, so the order is fixed: 0 is left, 1 centre, 2 top left,
  // 3 top, 4 bottom left, 5 bottom.
  constexpr std::string_view kTexts[] = {
      kCVImageBufferChromaLocation_Left, kCVImageBufferChromaLocation_Center,     kCVImageBufferChromaLocation_TopLeft,
      kCVImageBufferChromaLocation_Top,  kCVImageBufferChromaLocation_BottomLeft, kCVImageBufferChromaLocation_Bottom,
  };
  // Six entries allow 0 to 5; type 6 would read past the table.
  if (type > 5) return std::nullopt;
  return kTexts[type];
}

// With duplicates the first one wins. The result points into `units`, so it is good only while
// that storage lives and stays unchanged.
const NALUnit* firstOfType(std::span<const NALUnit> units, std::uint8_t type) {
  for (const auto& unit : units) {
    if (unit.isParameterSet && unit.type == type) return &unit;
  }
  return nullptr;
}

// Types 32, 33 and 34 are HEVC's VPS, SPS and PPS; all three must be present.
std::optional<VideoFormatDescription> hevcDescription(std::span<const NALUnit> sets) {
  const auto* vps = firstOfType(sets, 32);
  const auto* sps = firstOfType(sets, 33);
  const auto* pps = firstOfType(sets, 34);
  if (!vps || !sps || !pps) return std::nullopt;
  const auto info = parseHEVCSPS(sps->data);
  // These spans borrow the bytes of the units and copy nothing.
  const std::span<const std::uint8_t> units[] = {vps->data, sps->data, pps->data};
  // When the SPS does not parse, the description is still attempted, with no extensions.
  auto description = videoFormatDescriptionFromHEVCParameterSets(
      units, 4, info ? formatDescriptionExtensions(*info) : FormatDescriptionExtensions{});
  if (!description) return std::nullopt;
  return std::move(*description);
}

std::optional<VideoFormatDescription> h264Description(std::span<const NALUnit> sets) {
  const auto* sps = firstOfType(sets, 7);
  const auto* pps = firstOfType(sets, 8);
  if (!sps || !pps) return std::nullopt;
  const std::span<const std::uint8_t> units[] = {sps->data, pps->data};
  auto description = videoFormatDescriptionFromH264ParameterSets(units, 4);
  if (!description) return std::nullopt;
  // From here on a failure falls back to the description already made, so the extra keys are a
  // bonus and not a condition.
  const auto format = VideoFormatSPS::parse(sps->data, "h264");
  if (!format) return std::move(*description);

  // Re-made with two keys more; every extension of the first stays.
  auto extensions = description->extensions();
  extensions[std::string(kQELChromaFormatIdcExtension)] = std::int64_t{format->chromaFormatIdc};
  extensions[std::string(kCMFormatDescriptionExtension_BitsPerComponent)] = std::int64_t{format->bitDepth};
  // The size is taken from the first description, not from the parsed SPS, so both descriptions
  // agree on it.
  const auto dimensions = description->dimensions();
  auto extended = VideoFormatDescription::create(kCMVideoCodecType_H264, dimensions.width, dimensions.height,
                                                 std::move(extensions));
  // Only the local `extensions` was moved from, so the first description is still whole and can be
  // returned.
  if (!extended) return std::move(*description);
  return std::move(*extended);
}

}  // namespace

// Bit depth and chroma format are written for every SPS; the other keys appear only when the SPS
// carried the field and its code has a text. Primaries 9, transfer 16 and matrix 9 give BT.2020,
// PQ and BT.2020. The depth is the luma depth.
FormatDescriptionExtensions formatDescriptionExtensions(const HEVCSPSInfo& info) {
  FormatDescriptionExtensions extensions;
  extensions[std::string(kCMFormatDescriptionExtension_BitsPerComponent)] = info.bitDepthLuma;
  extensions[std::string(kQELChromaFormatIdcExtension)] = info.chromaFormatIdc;
  if (info.fullRangeVideo) extensions[std::string(kCMFormatDescriptionExtension_FullRangeVideo)] = *info.fullRangeVideo;
  // Skips the key on nullopt, so an unknown value stays absent instead of becoming an empty text.
  const auto put = [&extensions](std::string_view key, std::optional<std::string_view> text) {
    if (text) extensions[std::string(key)] = std::string(*text);
  };
  if (info.colourPrimaries) put(kCMFormatDescriptionExtension_ColorPrimaries, primariesText(*info.colourPrimaries));
  if (info.transferCharacteristics) {
    put(kCMFormatDescriptionExtension_TransferFunction, transferText(*info.transferCharacteristics));
  }
  if (info.matrixCoefficients) put(kCMFormatDescriptionExtension_YCbCrMatrix, matrixText(*info.matrixCoefficients));
  if (info.chromaLocation) {
    put(kCMFormatDescriptionExtension_ChromaLocationTopField, chromaLocationText(info.chromaLocation->topField));
    put(kCMFormatDescriptionExtension_ChromaLocationBottomField, chromaLocationText(info.chromaLocation->bottomField));
  }
  return extensions;
}

std::optional<VideoFormatDescription> createFormatDescription(std::span<const NALUnit> parameterSets, NALCodec codec) {
  // The copies live until this function returns, which keeps the pointers and spans taken by the
  // codec helpers valid while they work.
  std::vector<NALUnit> sets;
  for (const auto& unit : parameterSets) {
    if (unit.isParameterSet) sets.push_back(unit);
  }
  if (sets.empty()) return std::nullopt;
  // The count is only an early exit: two SPS and one PPS pass it, then fail in hevcDescription for
  // want of a VPS. Any codec other than hevc takes the H.264 path.
  if (codec == NALCodec::hevc) return sets.size() < 3 ? std::nullopt : hevcDescription(sets);
  return sets.size() < 2 ? std::nullopt : h264Description(sets);
}

}  // namespace qel::codecs::NALUParser
