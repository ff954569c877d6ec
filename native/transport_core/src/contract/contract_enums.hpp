// The enumerations of the stream contract and their spellings. The stream
// description and the colour-metadata message spell colour in two separate
// vocabularies (display P3 is "p3" in one and "display-p3" in the other, PQ
// "pq" and "smpte-st-2084", ...); each vocabulary also has members the other
// lacks, so they stay separate types with no conversion between them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "contract/enum_spellings.hpp"

namespace qel::native::transport_core::contract {

// Codec of a video block.
enum class VideoCodec : std::uint8_t { h264, hevc, av1 };

// Codec of an audio block.
enum class AudioCodec : std::uint8_t { none, pcm, aac, opus };

// Chroma layout of a video block.
enum class ChromaSubsampling : std::uint8_t { yuv420, yuv422, yuv444 };

// Signal range, in both colour vocabularies.
enum class SignalRange : std::uint8_t { video, full };

// Stream description colour vocabulary.
enum class MetadataColorPrimaries : std::uint8_t { bt709, bt2020, p3, dciP3 };

// Stream description colour vocabulary.
enum class MetadataTransferFunction : std::uint8_t { gamma22, gamma24, gamma26, pq, hlg };

// Stream description colour vocabulary.
enum class MetadataWhitePoint : std::uint8_t { d65, dci };

// Stream description colour vocabulary; it has no BT.601.
enum class MetadataMatrixCoefficients : std::uint8_t { bt709, bt2020ncl, bt2020cl };

// Colour-metadata message vocabulary.
enum class ColorPrimaries : std::uint8_t { bt709, bt2020, displayP3, dciP3 };

// Colour-metadata message vocabulary.
enum class TransferFunction : std::uint8_t { srgb, gamma24, gamma26, smpteSt2084, aribStdB67 };

// Colour-metadata message vocabulary.
enum class MatrixCoefficients : std::uint8_t { bt709, bt2020Ncl, bt2020Cl, bt601 };

// Where a timecode came from.
enum class TimecodeSource : std::uint8_t { ltc, vitc, software };

template <>
struct Spellings<VideoCodec> {
  static constexpr std::string_view name = "VideoCodec";
  static constexpr std::array<std::string_view, 3> texts{"h264", "hevc", "av1"};
};

template <>
struct Spellings<AudioCodec> {
  static constexpr std::string_view name = "AudioCodec";
  static constexpr std::array<std::string_view, 4> texts{"none", "pcm", "aac", "opus"};
};

template <>
struct Spellings<ChromaSubsampling> {
  static constexpr std::string_view name = "ChromaSubsampling";
  static constexpr std::array<std::string_view, 3> texts{"4:2:0", "4:2:2", "4:4:4"};
};

template <>
struct Spellings<SignalRange> {
  static constexpr std::string_view name = "SignalRange";
  static constexpr std::array<std::string_view, 2> texts{"video", "full"};
};

template <>
struct Spellings<MetadataColorPrimaries> {
  static constexpr std::string_view name = "MetadataColorPrimaries";
  static constexpr std::array<std::string_view, 4> texts{"bt709", "bt2020", "p3", "dci-p3"};
};

template <>
struct Spellings<MetadataTransferFunction> {
  static constexpr std::string_view name = "MetadataTransferFunction";
  static constexpr std::array<std::string_view, 5> texts{"gamma22", "gamma24", "gamma26", "pq", "hlg"};
};

template <>
struct Spellings<MetadataWhitePoint> {
  static constexpr std::string_view name = "MetadataWhitePoint";
  static constexpr std::array<std::string_view, 2> texts{"d65", "dci"};
};

template <>
struct Spellings<MetadataMatrixCoefficients> {
  static constexpr std::string_view name = "MetadataMatrixCoefficients";
  static constexpr std::array<std::string_view, 3> texts{"bt709", "bt2020ncl", "bt2020cl"};
};

template <>
struct Spellings<ColorPrimaries> {
  static constexpr std::string_view name = "ColorPrimaries";
  static constexpr std::array<std::string_view, 4> texts{"bt709", "bt2020", "display-p3", "dci-p3"};
};

template <>
struct Spellings<TransferFunction> {
  static constexpr std::string_view name = "TransferFunction";
  static constexpr std::array<std::string_view, 5> texts{"srgb", "gamma-2.4", "gamma-2.6", "smpte-st-2084",
                                                         "arib-std-b67"};
};

template <>
struct Spellings<MatrixCoefficients> {
  static constexpr std::string_view name = "MatrixCoefficients";
  static constexpr std::array<std::string_view, 4> texts{"bt709", "bt2020-ncl", "bt2020-cl", "bt601"};
};

template <>
struct Spellings<TimecodeSource> {
  static constexpr std::string_view name = "TimecodeSource";
  static constexpr std::array<std::string_view, 3> texts{"ltc", "vitc", "software"};
};

}  // namespace qel::native::transport_core::contract
