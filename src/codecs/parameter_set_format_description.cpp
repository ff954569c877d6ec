/*
 * Turns a list of raw parameter-set units into a VideoFormatDescription, with one function for
 * H.264 and one for HEVC. Each checks the header length, sorts the units by type with groupByType,
 * parses the first SPS for size and colour, and copies the units unchanged into a configuration
 * record. The record and the texts from putColour become extensions, which go to
 * VideoFormatDescription::create with the cropped size. The range checks run before the record is
 * built, because the byte writes rely on them.
 */
#include "codecs/parameter_set_format_description.hpp"

#include <optional>
#include <string>

#include "codecs/h264_sps_reader.hpp"
#include "codecs/hevc_sps_parser.hpp"
#include "codecs/nal_unit.hpp"
#include "codecs/video_format_sps.hpp"
#include "platform/media/color_code_points.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::codecs {
namespace {

using platform::FormatDescriptionError;
using platform::FormatDescriptionExtensions;
using Bytes = std::span<const std::uint8_t>;

std::optional<std::string_view> chromaLocationText(std::uint32_t type) {
  switch (type) {
    case 0: return platform::kCVImageBufferChromaLocation_Left;
    case 1: return platform::kCVImageBufferChromaLocation_Center;
    case 2: return platform::kCVImageBufferChromaLocation_TopLeft;
    case 3: return platform::kCVImageBufferChromaLocation_Top;
    case 4: return platform::kCVImageBufferChromaLocation_BottomLeft;
    case 5: return platform::kCVImageBufferChromaLocation_Bottom;
    default: return std::nullopt;
  }
}

// The colour a VUI signals, as the extensions a description carries.
struct VuiColour {
  std::optional<bool> fullRangeVideo;
  // Code points as numbers; top and bottom are the chroma location types of the two fields. Both
  // callers fill the struct by position and these five share one type, so a changed order would
  // still compile and would swap values silently.
  std::optional<std::uint32_t> primaries, transfer, matrix, top, bottom;
};

void putColour(FormatDescriptionExtensions& extensions, const VuiColour& vui) {
  using namespace platform;
  // Skips a code point that has no text, so an unknown value and an absent one both leave the key
  // out, and no default is written in its place.
  const auto putText = [&extensions](std::string_view key, std::optional<std::string_view> text) {
    if (text) extensions[std::string(key)] = std::string(*text);
  };
  if (vui.fullRangeVideo) extensions[std::string(kCMFormatDescriptionExtension_FullRangeVideo)] = *vui.fullRangeVideo;
  if (vui.primaries) {
    putText(kCMFormatDescriptionExtension_ColorPrimaries,
            colorPrimariesStringForIntegerCodePoint(static_cast<int>(*vui.primaries)));
  }
  if (vui.transfer) {
    putText(kCMFormatDescriptionExtension_TransferFunction,
            transferFunctionStringForIntegerCodePoint(static_cast<int>(*vui.transfer)));
  }
  if (vui.matrix) {
    putText(kCMFormatDescriptionExtension_YCbCrMatrix,
            yCbCrMatrixStringForIntegerCodePoint(static_cast<int>(*vui.matrix)));
  }
  if (vui.top) putText(kCMFormatDescriptionExtension_ChromaLocationTopField, chromaLocationText(*vui.top));
  if (vui.bottom) putText(kCMFormatDescriptionExtension_ChromaLocationBottomField, chromaLocationText(*vui.bottom));
}

// The records store the length minus one in two bits, and the formats do not permit a length of 3.
bool validHeaderLength(int length) { return length == 1 || length == 2 || length == 4; }

// Takes 64-bit values so that an HEVC crop larger than the picture arrives as zero or a negative
// number and is refused before the size is narrowed to 32 bits.
bool validSize(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= platform::kMaximumPixelDimension &&
         height <= platform::kMaximumPixelDimension;
}

// Writes a 16-bit big-endian length and then the unit: 300 bytes give 0x01, 0x2C. groupByType has
// already refused units above 0xFFFF bytes, so the casts drop nothing.
void appendUnit(std::vector<std::uint8_t>& record, Bytes unit) {
  record.push_back(static_cast<std::uint8_t>(unit.size() >> 8));
  record.push_back(static_cast<std::uint8_t>(unit.size()));
  record.insert(record.end(), unit.begin(), unit.end());
}

// Sets of the given types, in the given order of types and then of the
// list; no value when one is empty, too long for a record, of another type
// or has the forbidden bit set.
std::optional<std::vector<std::vector<Bytes>>> groupByType(ParameterSetList sets, NALCodec codec,
                                                           std::span<const std::uint8_t> types) {
  // The groups hold views of the caller's bytes, not copies, so those bytes must stay alive until
  // the record is written.
  std::vector<std::vector<Bytes>> groups(types.size());
  for (const auto set : sets) {
    if (set.empty() || set.size() > 0xFFFF || (set[0] & 0x80) != 0) return std::nullopt;
    const auto type = nalUnitType(set[0], codec);
    bool known = false;
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (types[i] == type) {
        groups[i].push_back(set);
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  for (const auto& group : groups) {
    // An empty group means that a required type is missing. The limit of 31 is what the five-bit
    // SPS count in avcC can hold, and it is applied to each type alike.
    if (group.empty() || group.size() > 31) return std::nullopt;
  }
  return groups;
}

platform::FormatDescriptionAtoms atomsWith(std::string name, std::vector<std::uint8_t> record) {
  return platform::FormatDescriptionAtoms{{std::move(name), std::move(record)}};
}

}  // namespace

std::expected<platform::VideoFormatDescription, FormatDescriptionError> videoFormatDescriptionFromH264ParameterSets(
    ParameterSetList parameterSets, int nalUnitHeaderLength) {
  if (!validHeaderLength(nalUnitHeaderLength)) return std::unexpected(FormatDescriptionError::invalidParameter);
  constexpr std::uint8_t kTypes[] = {7, 8};
  const auto groups = groupByType(parameterSets, NALCodec::h264, kTypes);
  if (!groups) return std::unexpected(FormatDescriptionError::invalidParameterSets);
  // Only the first SPS in list order is parsed; further SPS units and the PPS units are copied to
  // the record without being parsed.
  const Bytes sps = (*groups)[0].front();
  const auto fields = detail::readH264SPS(sps);
  if (!fields || sps.size() < 4 || !validSize(fields->width, fields->height)) {
    return std::unexpected(FormatDescriptionError::invalidParameterSets);
  }

  // AVCDecoderConfigurationRecord: profile, compatibility and level from
  // the SPS header bytes; the sets; for the high profiles the chroma and
  // bit-depth tail.
  std::vector<std::uint8_t> record{1,
                                   sps[1],
                                   sps[2],
                                   sps[3],
                                   static_cast<std::uint8_t>(0xFC | (nalUnitHeaderLength - 1)),
                                   static_cast<std::uint8_t>(0xE0 | (*groups)[0].size())};
  for (const auto unit : (*groups)[0]) appendUnit(record, unit);
  record.push_back(static_cast<std::uint8_t>((*groups)[1].size()));
  for (const auto unit : (*groups)[1]) appendUnit(record, unit);
  if (fields->profileIdc == 100 || fields->profileIdc == 110 || fields->profileIdc == 122 ||
      fields->profileIdc == 144) {
    // The reserved upper bits are set to one, so 8-bit 4:2:0 gives 0xFD, 0xF8, 0xF8; the closing 0
    // says that no SPS extension units follow.
    record.push_back(static_cast<std::uint8_t>(0xFC | fields->chromaFormatIdc));
    record.push_back(static_cast<std::uint8_t>(0xF8 | (fields->bitDepthLuma - 8)));
    record.push_back(static_cast<std::uint8_t>(0xF8 | (fields->bitDepthChroma - 8)));
    record.push_back(0);
  }

  FormatDescriptionExtensions extensions;
  extensions[std::string(platform::kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms)] =
      atomsWith("avcC", std::move(record));
  putColour(extensions, VuiColour{fields->fullRangeVideo, fields->colourPrimaries, fields->transferCharacteristics,
                                  fields->matrixCoefficients, fields->chromaLocationTop, fields->chromaLocationBottom});
  return platform::VideoFormatDescription::create(platform::kCMVideoCodecType_H264,
                                                  static_cast<std::int32_t>(fields->width),
                                                  static_cast<std::int32_t>(fields->height), std::move(extensions));
}

std::expected<platform::VideoFormatDescription, FormatDescriptionError> videoFormatDescriptionFromHEVCParameterSets(
    ParameterSetList parameterSets, int nalUnitHeaderLength, const FormatDescriptionExtensions& callerExtensions) {
  if (!validHeaderLength(nalUnitHeaderLength)) return std::unexpected(FormatDescriptionError::invalidParameter);
  constexpr std::uint8_t kTypes[] = {32, 33, 34};
  const auto groups = groupByType(parameterSets, NALCodec::hevc, kTypes);
  if (!groups) return std::unexpected(FormatDescriptionError::invalidParameterSets);
  const Bytes sps = (*groups)[1].front();
  const auto walk = detail::walkHEVCSPS(sps);
  const auto rbsp = VideoFormatSPS::rbsp(sps.size() > 2 ? sps.subspan(2) : Bytes());
  // The thirteen bytes are one byte with the VPS id and sub-layer fields plus the twelve profile,
  // tier and level bytes copied below. chromaFormatIdc must fit the two bits it gets in the
  // record.
  if (!walk || !walk->sizeInData || rbsp.size() < 13 || walk->info.chromaFormatIdc > 3 ||
      walk->info.bitDepthLuma > 16 || walk->info.bitDepthChroma > 16) {
    return std::unexpected(FormatDescriptionError::invalidParameterSets);
  }
  const auto chroma = walk->info.chromaFormatIdc;
  // The conformance window counts in chroma sample units, so its offsets are scaled to luma
  // samples: 4:2:0 with picHeight 1088 and vertical offsets 0 and 4 gives 1088 - 2 * (0 + 4) =
  // 1080.
  const std::int64_t subWidth = (chroma == 1 || chroma == 2) && !walk->separateColourPlane ? 2 : 1;
  const std::int64_t subHeight = chroma == 1 && !walk->separateColourPlane ? 2 : 1;
  const std::int64_t width =
      std::int64_t{walk->picWidth} - subWidth * (std::int64_t{walk->confWindow[0]} + walk->confWindow[1]);
  const std::int64_t height =
      std::int64_t{walk->picHeight} - subHeight * (std::int64_t{walk->confWindow[2]} + walk->confWindow[3]);
  if (!validSize(width, height)) return std::unexpected(FormatDescriptionError::invalidParameterSets);

  // HEVCDecoderConfigurationRecord: the general profile, tier and level
  // bytes as the SPS codes them, then stream facts, then one array per type.
  std::vector<std::uint8_t> record{1};
  record.insert(record.end(), rbsp.begin() + 1, rbsp.begin() + 13);
  // Under the reserved one bits, the first three bytes hold zero for spatial segmentation and
  // parallelism type, which claims nothing about parallel decoding; the last two leave the average
  // frame rate unspecified.
  record.insert(record.end(), {0xF0, 0x00, 0xFC, static_cast<std::uint8_t>(0xFC | chroma),
                               static_cast<std::uint8_t>(0xF8 | ((walk->info.bitDepthLuma - 8) & 7)),
                               static_cast<std::uint8_t>(0xF8 | ((walk->info.bitDepthChroma - 8) & 7)), 0, 0});
  // Packs the sub-layer count, the nesting flag and the header length minus one: one sub-layer,
  // nesting set and 4-byte lengths give 8 | 4 | 3 = 0x0F.
  record.push_back(static_cast<std::uint8_t>(((walk->maxSubLayersMinus1 + 1) << 3) |
                                             (std::uint32_t{walk->temporalIdNesting} << 2) |
                                             static_cast<std::uint32_t>(nalUnitHeaderLength - 1)));
  record.push_back(3);
  for (std::size_t i = 0; i < 3; ++i) {
    // The top bit marks the array as complete, meaning that no unit of this type is found only in
    // the stream; the VPS array starts with 0x80 | 32 = 0xA0.
    record.push_back(static_cast<std::uint8_t>(0x80 | kTypes[i]));
    record.push_back(0);
    record.push_back(static_cast<std::uint8_t>((*groups)[i].size()));
    for (const auto unit : (*groups)[i]) appendUnit(record, unit);
  }

  FormatDescriptionExtensions extensions;
  extensions[std::string(platform::kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms)] =
      atomsWith("hvcC", std::move(record));
  // Colour is optional here: an SPS whose walk stopped after the size still gives a description
  // with its record, just without colour extensions.
  if (walk->complete && walk->vuiInData) {
    const auto& info = walk->info;
    const auto code = [](const std::optional<std::uint8_t>& value) {
      return value ? std::optional<std::uint32_t>(*value) : std::nullopt;
    };
    putColour(extensions,
              VuiColour{info.fullRangeVideo, code(info.colourPrimaries), code(info.transferCharacteristics),
                        code(info.matrixCoefficients),
                        info.chromaLocation ? std::optional(info.chromaLocation->topField) : std::nullopt,
                        info.chromaLocation ? std::optional(info.chromaLocation->bottomField) : std::nullopt});
  }
  // Laid on last, so a caller's value replaces the SPS value for the same key. That includes the
  // atoms key, whose entry would be replaced whole and not merged.
  for (const auto& [key, value] : callerExtensions) extensions[key] = value;
  return platform::VideoFormatDescription::create(platform::kCMVideoCodecType_HEVC, static_cast<std::int32_t>(width),
                                                  static_cast<std::int32_t>(height), std::move(extensions));
}

}  // namespace qel::codecs
