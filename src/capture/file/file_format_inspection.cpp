#include "capture/file/file_format_inspection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::capture {
namespace {

using platform::fourCC;
using platform::FourCharCode;
using platform::VideoFormatDescription;

constexpr std::array<FourCharCode, 6> kTenBitBiPlanarFormats{
    platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange,
    platform::kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange,
    platform::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange,
    platform::kCVPixelFormatType_420YpCbCr10BiPlanarFullRange,
    platform::kCVPixelFormatType_422YpCbCr10BiPlanarFullRange,
    platform::kCVPixelFormatType_444YpCbCr10BiPlanarFullRange,
};

bool isTenBitBiPlanar(FourCharCode format) {
  return std::ranges::find(kTenBitBiPlanarFormats, format) != kTenBitBiPlanarFormats.end();
}

bool isInterlaced(const VideoFormatDescription& description) {
  return description.integerExtension(platform::kCMFormatDescriptionExtension_FieldCount) == 2;
}

bool hasColourTags(const VideoFormatDescription& description) {
  return description.extension(platform::kCMFormatDescriptionExtension_ColorPrimaries) != nullptr &&
         description.extension(platform::kCMFormatDescriptionExtension_TransferFunction) != nullptr &&
         description.extension(platform::kCMFormatDescriptionExtension_YCbCrMatrix) != nullptr;
}

bool isProRes422(FourCharCode subtype) {
  return subtype == fourCC("apch") || subtype == fourCC("apcn") || subtype == fourCC("apco") ||
         subtype == fourCC("apcs");
}

bool textExtensionEquals(const VideoFormatDescription& description, std::string_view key, std::string_view value) {
  const auto text = description.textExtension(key);
  return text && *text == value;
}

// Every parameter set of the description's "avcC" record is readable and
// non-empty, at least one is a sequence parameter set, and each of those
// names a profile every decoder path handles.
bool hasPlainH264ParameterSets(const VideoFormatDescription& description) {
  const auto first = description.h264ParameterSetAtIndex(0);
  if (!first || first->parameterSetCount == 0) return false;
  bool sawSequenceParameterSet = false;
  for (std::size_t index = 0; index < first->parameterSetCount; ++index) {
    const auto set = description.h264ParameterSetAtIndex(index);
    if (!set || set->bytes.empty()) return false;
    if ((set->bytes[0] & 0x1F) != 7) continue;
    sawSequenceParameterSet = true;
    if (set->bytes.size() < 2) return false;
    const auto profile = set->bytes[1];
    if (profile != 66 && profile != 77 && profile != 100) return false;
  }
  return sawSequenceParameterSet;
}

}  // namespace

BitDepthAndHDR detectBitDepthAndHDR(const VideoFormatDescriptions& descriptions) {
  if (descriptions.empty()) return {};
  const auto& first = descriptions.front();
  BitDepthAndHDR result;
  if (const auto transfer = first.textExtension(platform::kCMFormatDescriptionExtension_TransferFunction)) {
    result.isHDR = *transfer == platform::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ ||
                   *transfer == platform::kCVImageBufferTransferFunction_ITU_R_2100_HLG;
  }
  if (const auto bits = first.integerExtension(platform::kCMFormatDescriptionExtension_BitsPerComponent)) {
    // A depth no picture can have counts as the codec's default rather than
    // overflowing the caller's arithmetic.
    result.bitDepth = (*bits >= 1 && *bits <= 32) ? static_cast<int>(*bits) : 8;
  } else {
    result.bitDepth = isTenBitBiPlanar(first.mediaSubType()) ? 10 : 8;
  }
  return result;
}

std::string codecName(const VideoFormatDescriptions& descriptions) {
  if (descriptions.empty()) return "Unknown";
  const FourCharCode subtype = descriptions.front().mediaSubType();
  struct Named {
    FourCharCode code;
    std::string_view name;
  };
  static constexpr std::array<Named, 8> kNames{{
      {fourCC("ap4h"), "ProRes 4444"},
      {fourCC("apch"), "ProRes 422 HQ"},
      {fourCC("apcn"), "ProRes 422"},
      {fourCC("apco"), "ProRes Proxy"},
      {fourCC("apcs"), "ProRes 422 LT"},
      {fourCC("aprn"), "ProRes RAW"},
      {fourCC("avc1"), "H.264"},
      {fourCC("hvc1"), "HEVC"},
  }};
  for (const auto& named : kNames) {
    if (named.code == subtype) return std::string(named.name);
  }
  return fmt::format("0x{:08X}", subtype);
}

FourCharCode chooseDecodedPixelFormat(int bitDepth, bool isHDR, const VideoFormatDescriptions& descriptions) {
  if (descriptions.empty()) {
    return (bitDepth <= 8 && !isHDR) ? platform::kCVPixelFormatType_32BGRA : platform::kCVPixelFormatType_64RGBAHalf;
  }
  if (const auto direct = directYCbCrFormat(descriptions.front())) {
    const bool allAgree = std::ranges::all_of(descriptions.begin() + 1, descriptions.end(),
                                              [&](const auto& other) { return directYCbCrFormat(other) == direct; });
    if (allAgree) return *direct;
  }
  if (isHDR || bitDepth > 8) return platform::kCVPixelFormatType_64RGBAHalf;
  if (std::ranges::all_of(descriptions, [](const auto& description) { return isProgressiveBT709H264(description); })) {
    return platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  }
  return platform::kCVPixelFormatType_32BGRA;
}

std::optional<FourCharCode> directYCbCrFormat(const VideoFormatDescription& description) {
  if (isInterlaced(description) || !hasColourTags(description)) return std::nullopt;
  const bool fullRange =
      description.booleanExtension(platform::kCMFormatDescriptionExtension_FullRangeVideo).value_or(false);
  const FourCharCode subtype = description.mediaSubType();
  if (isProRes422(subtype)) {
    if (fullRange) return std::nullopt;
    return platform::kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange;
  }
  // 'hev1' streams may change their parameter sets in band, so the record
  // need not describe every picture.
  if (subtype == platform::kCMVideoCodecType_HEVC) {
    const auto* record = description.atom("hvcC");
    if (record == nullptr) return std::nullopt;
    const auto configuration = parseHEVCConfiguration(*record);
    if (!configuration) return std::nullopt;
    return yCbCrPixelFormat(configuration->chromaFormat, configuration->bitDepth, fullRange);
  }
  return std::nullopt;
}

std::optional<HEVCConfiguration> parseHEVCConfiguration(std::span<const std::uint8_t> record) {
  if (record.size() < 23) return std::nullopt;
  const int chromaFormat = record[16] & 3;
  const int lumaBitDepth = (record[17] & 7) + 8;
  const int chromaBitDepth = (record[18] & 7) + 8;
  if (lumaBitDepth != chromaBitDepth) return std::nullopt;
  return HEVCConfiguration{chromaFormat, lumaBitDepth};
}

std::optional<FourCharCode> yCbCrPixelFormat(int chroma, int bitDepth, bool fullRange) {
  using namespace platform;
  struct Row {
    int chroma;
    int bitDepth;
    FourCharCode videoRange;
    FourCharCode fullRange;
  };
  static constexpr std::array<Row, 6> kRows{{
      {1, 8, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange},
      {2, 8, kCVPixelFormatType_422YpCbCr8BiPlanarVideoRange, kCVPixelFormatType_422YpCbCr8BiPlanarFullRange},
      {3, 8, kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange, kCVPixelFormatType_444YpCbCr8BiPlanarFullRange},
      {1, 10, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, kCVPixelFormatType_420YpCbCr10BiPlanarFullRange},
      {2, 10, kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange, kCVPixelFormatType_422YpCbCr10BiPlanarFullRange},
      {3, 10, kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, kCVPixelFormatType_444YpCbCr10BiPlanarFullRange},
  }};
  for (const auto& row : kRows) {
    if (row.chroma == chroma && row.bitDepth == bitDepth) return fullRange ? row.fullRange : row.videoRange;
  }
  return std::nullopt;
}

bool isProgressiveBT709H264(const VideoFormatDescription& description) {
  if (description.mediaSubType() != platform::kCMVideoCodecType_H264) return false;
  if (isInterlaced(description)) return false;
  if (description.booleanExtension(platform::kCMFormatDescriptionExtension_FullRangeVideo) == true) return false;
  if (!textExtensionEquals(description, platform::kCMFormatDescriptionExtension_ColorPrimaries,
                           platform::kCVImageBufferColorPrimaries_ITU_R_709_2) ||
      !textExtensionEquals(description, platform::kCMFormatDescriptionExtension_TransferFunction,
                           platform::kCVImageBufferTransferFunction_ITU_R_709_2) ||
      !textExtensionEquals(description, platform::kCMFormatDescriptionExtension_YCbCrMatrix,
                           platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2)) {
    return false;
  }
  return hasPlainH264ParameterSets(description);
}

int storageBitDepth(FourCharCode pixelFormat) {
  if (pixelFormat == platform::kCVPixelFormatType_64RGBAHalf) return 16;
  return isTenBitBiPlanar(pixelFormat) ? 10 : 8;
}

}  // namespace qel::capture
