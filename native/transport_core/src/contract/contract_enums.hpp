// The enumerations of the stream contract. The stream description and the
// colour-metadata message spell colour in two separate vocabularies (display
// P3 is "p3" in one and "display-p3" in the other, PQ "pq" and
// "smpte-st-2084", ...); each vocabulary also has members the other lacks, so
// they stay separate types with no conversion between them.
//
// Where an enumeration has the same members and spellings as one of the
// transport's or the colour module's, it is that type, under the name the
// contract's error texts give it. The contract reads every spelling exactly
// (the transport's own reader also takes older colour spellings).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "color/color_configuration.hpp"
#include "color/timecode_message.hpp"
#include "contract/enum_spellings.hpp"
#include "core/codec_vocabulary.hpp"
#include "transport/wire/stream_description_enums.hpp"

namespace qel::native::transport_core::contract {

// Codec of a video block.
using VideoCodec = transport::SMVideoCodec;

// Codec of an audio block.
using AudioCodec = transport::SMAudioCodec;

// Chroma layout of a video block.
using ChromaSubsampling = transport::ChromaSubsampling;

// Signal range, in both colour vocabularies.
using SignalRange = core::SignalRange;

// Stream description colour vocabulary.
using MetadataColorPrimaries = transport::SMColorPrimaries;

// Stream description colour vocabulary.
using MetadataTransferFunction = transport::SMTransferFunction;

// Stream description colour vocabulary.
using MetadataWhitePoint = transport::SMWhitePoint;

// Stream description colour vocabulary; it has no BT.601, which the
// transport's SMMatrixCoefficients has (as its first member), so this one is
// the contract's own.
enum class MetadataMatrixCoefficients : std::uint8_t { bt709, bt2020ncl, bt2020cl };

// Colour-metadata message vocabulary.
using ColorPrimaries = color::ColorPrimaries;

// Colour-metadata message vocabulary.
using TransferFunction = color::TransferFunction;

// Colour-metadata message vocabulary.
using MatrixCoefficients = color::MatrixCoefficients;

// Where a timecode came from.
using TimecodeSource = color::TimecodeSource;

template <>
struct Spellings<VideoCodec> {
  static constexpr std::string_view name = "VideoCodec";
};

template <>
struct Spellings<AudioCodec> {
  static constexpr std::string_view name = "AudioCodec";
};

template <>
struct Spellings<ChromaSubsampling> {
  static constexpr std::string_view name = "ChromaSubsampling";
};

template <>
struct Spellings<SignalRange> {
  static constexpr std::string_view name = "SignalRange";
};

template <>
struct Spellings<MetadataColorPrimaries> {
  static constexpr std::string_view name = "MetadataColorPrimaries";
};

template <>
struct Spellings<MetadataTransferFunction> {
  static constexpr std::string_view name = "MetadataTransferFunction";
};

template <>
struct Spellings<MetadataWhitePoint> {
  static constexpr std::string_view name = "MetadataWhitePoint";
};

template <>
struct Spellings<MetadataMatrixCoefficients> {
  static constexpr std::string_view name = "MetadataMatrixCoefficients";
};

template <>
struct Spellings<ColorPrimaries> {
  static constexpr std::string_view name = "ColorPrimaries";
};

template <>
struct Spellings<TransferFunction> {
  static constexpr std::string_view name = "TransferFunction";
};

template <>
struct Spellings<MatrixCoefficients> {
  static constexpr std::string_view name = "MatrixCoefficients";
};

template <>
struct Spellings<TimecodeSource> {
  static constexpr std::string_view name = "TimecodeSource";
};

}  // namespace qel::native::transport_core::contract

template <>
struct qel::platform::WireNames<qel::native::transport_core::contract::MetadataMatrixCoefficients> {
  static constexpr std::array<std::string_view, 3> texts{"bt709", "bt2020ncl", "bt2020cl"};
};
