// The colour block of the stream description: the signal's primaries,
// transfer, white point, range and matrix in the transport's texts,
// optionally the encoder's exact colour contract, and the static HDR
// metadata (light levels, mastering luminance, mastering primaries).
//
// Every constructor and the reader keep two rules, so receivers never see a
// block that contradicts itself:
//   - the white point is "dci" only with DCI-P3 primaries, otherwise "d65";
//   - the two mastering luminances are present together, and only when
//     0 <= min < max <= 429496.7295 cd/m² and they differ at 0.0001 cd/m²
//     steps (what the 32-bit SEI codes can carry).
// Bad mastering luminances and bad mastering primaries are the one thing a
// received description may get wrong without being refused: they are dropped
// and a line goes to the log once per process (senders of some versions
// write them sloppily, and a stream without them still plays correctly).
//
// Thread note: plain values; the two log-once guards are process-wide and
// safe under concurrent first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "color/color_configuration.hpp"
#include "color/core_video_color_metadata.hpp"
#include "core/codec_vocabulary.hpp"
#include "core/encoder_hdr_metadata.hpp"
#include "platform/data/json.hpp"
#include "transport/wire/stream_description_enums.hpp"

namespace qel::transport {

// Where dropped mastering members are reported, and what is said.
inline constexpr std::string_view kStreamDescriptionLoggerName = "qel.transport.stream-description";
inline constexpr std::string_view kOmittedLuminanceMessage =
    "Omitting invalid or incomplete mastering display luminance";
inline constexpr std::string_view kOmittedPrimariesMessage =
    "Omitting invalid or incomplete mastering display primaries";

// The largest mastering luminance a 32-bit count of 0.0001 cd/m² holds.
inline constexpr double kMaxMasteringLuminance = 429496.7295;

struct MasteringDisplayPrimaries {
  color::DisplayPrimaries displayPrimaries{};
  color::WhitePoint whitePoint{};

  // The value when all eight coordinates are finite and within 0...1.
  static std::optional<MasteringDisplayPrimaries> make(const color::DisplayPrimaries& displayPrimaries,
                                                       const color::WhitePoint& whitePoint);

  friend bool operator==(const MasteringDisplayPrimaries&, const MasteringDisplayPrimaries&) = default;

  // {"red":[x,y],"green":[x,y],"blue":[x,y],"white":[x,y]}
  platform::Json toJson() const;
  // An array that is not two numbers is dataCorrupted "Expected [x, y]" at
  // its key; a coordinate outside 0...1 (or not finite) is dataCorrupted
  // "Chromaticity outside 0...1" at "red".
  static platform::JsonResult<MasteringDisplayPrimaries> fromJson(const platform::Json& value,
                                                                  std::string_view path = {});
};

struct ColorConfig {
  SMColorPrimaries primaries = SMColorPrimaries::rec709;
  SMTransferFunction transferFunction = SMTransferFunction::gamma24;
  SMWhitePoint whitePoint = SMWhitePoint::d65;
  SMSignalRange signalRange = SMSignalRange::video;
  SMMatrixCoefficients matrixCoefficients = SMMatrixCoefficients::bt709;
  // The encoder's exact contract; receivers prefer it when present.
  std::optional<core::VideoColorContract> signalColor{};
  std::optional<std::uint16_t> maxContentLightLevel{};       // MaxCLL, cd/m²
  std::optional<std::uint16_t> maxFrameAverageLightLevel{};  // MaxFALL, cd/m²
  std::optional<double> maxMasteringLuminance{};             // cd/m²
  std::optional<double> minMasteringLuminance{};             // cd/m²
  std::optional<MasteringDisplayPrimaries> masteringDisplayPrimaries{};

  // The Rec. 709 block.
  ColorConfig() = default;

  // Applies the white-point rule (an absent white point is derived) and
  // the luminance rule; light levels, contract and primaries are stored as
  // given.
  ColorConfig(SMColorPrimaries primaries, SMTransferFunction transferFunction, std::optional<SMWhitePoint> whitePoint,
              SMSignalRange signalRange, SMMatrixCoefficients matrixCoefficients,
              std::optional<std::uint16_t> maxContentLightLevel = {},
              std::optional<std::uint16_t> maxFrameAverageLightLevel = {},
              std::optional<double> maxMasteringLuminance = {}, std::optional<double> minMasteringLuminance = {},
              std::optional<core::VideoColorContract> signalColor = {},
              std::optional<MasteringDisplayPrimaries> masteringDisplayPrimaries = {});

  // The sender's block for its encoder's contract. HDR metadata travels
  // only with a PQ or HLG contract: the encoder's own metadata when given,
  // else what was captured from the source. Light levels of 0 are left
  // out and mastering primaries that do not form a valid volume are dropped
  // (silently); the luminance rule then applies. Never fails.
  static ColorConfig fromContract(const core::VideoColorContract& contract,
                                  const std::optional<core::EncoderHDRMetadata>& hdrMetadata,
                                  const std::optional<color::HDRInfo>& fallbackPrimaries);

  // Presets, built once on first use.
  static const ColorConfig& rec709();
  static const ColorConfig& hdr10();
  static const ColorConfig& hlg();
  static const ColorConfig& dciP3();

  // What a receiver plays the block as: the contract's configuration when
  // the contract converts (signal_color_configuration.hpp), else the fields
  // case by case (gamma 2.2 reads as sRGB). No HDR metadata and no contract
  // attached.
  color::ColorConfiguration colorConfiguration() const;

  friend bool operator==(const ColorConfig&, const ColorConfig&) = default;

  // Absent optionals are left out; the white point is always written.
  platform::Json toJson() const;
  // The enumerations of the block are read leniently, the white point
  // exactly; a light level outside 0...65535 fails. A mastering luminance
  // that is not a number, or mastering primaries that do not read, are
  // dropped with the log line instead of failing.
  static platform::JsonResult<ColorConfig> fromJson(const platform::Json& value, std::string_view path = {});
};

}  // namespace qel::transport
