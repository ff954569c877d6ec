// What a compressed video stream is: codec type, coded size and a dictionary
// of extensions (bit depth, range, colour, the codec's configuration record
// with its parameter sets), fixed when it is made.
//
// Architecture note: decoders open their sessions from one of these and
// every sample buffer of the stream points at it. Descriptions of H.264 and
// HEVC made from parameter sets keep those sets in the configuration record
// ("avcC" or "hvcC" under kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms),
// so a description re-made from another one's extensions keeps them too;
// making the records needs the codec's bitstream syntax and lives with the
// parsers (codecs/parameter_set_format_description.hpp). Reading them back
// is a matter of box layout and lives here.
//
// Thread note: immutable values; share them as
// std::shared_ptr<const VideoFormatDescription> across threads freely.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/media/four_char_code.hpp"

namespace qel::platform {

// ---- Codec types --------------------------------------------------------------

inline constexpr FourCharCode kCMVideoCodecType_H264 = fourCC("avc1");
inline constexpr FourCharCode kCMVideoCodecType_HEVC = fourCC("hvc1");
inline constexpr FourCharCode kCMVideoCodecType_AV1 = fourCC("av01");

// ---- Extension keys (each text is its own name) ---------------------------------

// Integer.
inline constexpr std::string_view kCMFormatDescriptionExtension_BitsPerComponent =
    "kCMFormatDescriptionExtension_BitsPerComponent";
// Boolean.
inline constexpr std::string_view kCMFormatDescriptionExtension_FullRangeVideo =
    "kCMFormatDescriptionExtension_FullRangeVideo";
// Integer: 1 for progressive pictures, 2 for interlaced ones.
inline constexpr std::string_view kCMFormatDescriptionExtension_FieldCount = "kCMFormatDescriptionExtension_FieldCount";
// Texts of pixel_buffer_attachments.hpp.
inline constexpr std::string_view kCMFormatDescriptionExtension_ColorPrimaries =
    "kCMFormatDescriptionExtension_ColorPrimaries";
inline constexpr std::string_view kCMFormatDescriptionExtension_TransferFunction =
    "kCMFormatDescriptionExtension_TransferFunction";
inline constexpr std::string_view kCMFormatDescriptionExtension_YCbCrMatrix =
    "kCMFormatDescriptionExtension_YCbCrMatrix";
inline constexpr std::string_view kCMFormatDescriptionExtension_ChromaLocationTopField =
    "kCMFormatDescriptionExtension_ChromaLocationTopField";
inline constexpr std::string_view kCMFormatDescriptionExtension_ChromaLocationBottomField =
    "kCMFormatDescriptionExtension_ChromaLocationBottomField";
// Atoms: configuration records by their four-letter names ("avcC", "hvcC", "av1C").
inline constexpr std::string_view kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms =
    "kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms";
// Integer: the stream's chroma_format_idc (0 monochrome, 1 4:2:0, 2 4:2:2,
// 3 4:4:4), written by our own description builders.
inline constexpr std::string_view kQELChromaFormatIdcExtension = "QELChromaFormatIdc";

// ---- Values ----------------------------------------------------------------------

using FormatDescriptionBytes = std::vector<std::uint8_t>;
using FormatDescriptionAtoms = std::map<std::string, FormatDescriptionBytes, std::less<>>;
using FormatDescriptionExtensionValue =
    std::variant<std::int64_t, double, bool, std::string, FormatDescriptionBytes, FormatDescriptionAtoms>;
using FormatDescriptionExtensions = std::map<std::string, FormatDescriptionExtensionValue, std::less<>>;

enum class FormatDescriptionError : std::uint8_t {
  invalidParameter,      // a size below 1, a codec type of 0
  invalidParameterSets,  // parameter sets missing, malformed or unreadable
  parameterSetNotFound,  // no configuration record, or an index past its sets
};

std::string_view description(FormatDescriptionError error);

struct VideoDimensions {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const VideoDimensions&, const VideoDimensions&) = default;
};

// One parameter set read back from a description, as the platform call
// answers it: the set's bytes (borrowed from the description), how many
// sets the record holds and the stream's NAL unit length-field size.
struct ParameterSetAtIndex {
  std::span<const std::uint8_t> bytes;
  std::size_t parameterSetCount = 0;
  int nalUnitHeaderLength = 0;
};

class VideoFormatDescription {
 public:
  // A description of `codecType` at width × height with the given
  // extensions. Errors: invalidParameter.
  static std::expected<VideoFormatDescription, FormatDescriptionError> create(
      FourCharCode codecType, std::int32_t width, std::int32_t height, FormatDescriptionExtensions extensions = {});

  FourCharCode mediaSubType() const { return codecType_; }
  VideoDimensions dimensions() const { return dimensions_; }
  // Every extension (possibly none).
  const FormatDescriptionExtensions& extensions() const { return extensions_; }

  // One extension when present and of the asked kind; no value otherwise.
  const FormatDescriptionExtensionValue* extension(std::string_view key) const;
  std::optional<std::int64_t> integerExtension(std::string_view key) const;
  std::optional<bool> booleanExtension(std::string_view key) const;
  std::optional<std::string> textExtension(std::string_view key) const;
  // A configuration record ("avcC", "hvcC", "av1C") under the atoms key.
  const FormatDescriptionBytes* atom(std::string_view name) const;

  // The parameter set at `index` of the "avcC" (SPS first, then PPS) or
  // "hvcC" record (in the record's order: VPS, SPS, PPS as our builders
  // write them). Errors: parameterSetNotFound when the record is missing
  // or shorter than `index` + 1 sets, invalidParameterSets when it is
  // malformed.
  std::expected<ParameterSetAtIndex, FormatDescriptionError> h264ParameterSetAtIndex(std::size_t index) const;
  std::expected<ParameterSetAtIndex, FormatDescriptionError> hevcParameterSetAtIndex(std::size_t index) const;

  friend bool operator==(const VideoFormatDescription&, const VideoFormatDescription&) = default;

 private:
  VideoFormatDescription(FourCharCode codecType, VideoDimensions dimensions, FormatDescriptionExtensions extensions)
      : codecType_(codecType), dimensions_(dimensions), extensions_(std::move(extensions)) {}

  FourCharCode codecType_;
  VideoDimensions dimensions_;
  FormatDescriptionExtensions extensions_;
};

// ---- Configuration records ---------------------------------------------------------

// The NAL units of an "avcC" or "hvcC" record in record order, with the
// NAL unit length-field size the record declares. No value for a record
// that does not parse to its end.
struct ConfigurationRecordSets {
  std::vector<std::span<const std::uint8_t>> parameterSets;
  int nalUnitHeaderLength = 0;
};
std::optional<ConfigurationRecordSets> parseAVCConfigurationRecord(std::span<const std::uint8_t> record);
std::optional<ConfigurationRecordSets> parseHEVCConfigurationRecord(std::span<const std::uint8_t> record);

}  // namespace qel::platform
