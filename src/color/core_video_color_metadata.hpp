// Colour tags and static HDR metadata as pixel-buffer attachments.
//
// Decoded and processed pictures carry their colour as attachments: three
// texts (primaries, transfer, Y'CbCr matrix) and two binary payloads, the
// 24-byte mastering display colour volume (SMPTE ST 2086, laid out as the
// HEVC SEI message: green, blue, red, white, then peak and black) and the
// 4-byte content light level (MaxCLL, MaxFALL). Every integer in them is
// big-endian. This file maps the colour module's enumerations to and from
// those texts and converts the payloads to and from value types.
//
// Payloads come from decoders and other processes, so their parsers are
// strict: a payload of the wrong length or with inconsistent content gives
// no value. Two error lines, one per payload kind, go to the "qel.color"
// log at most once per process so a stream of bad pictures cannot flood it.
//
// Thread note: stateless; every function is safe on any thread while the
// caller owns the buffer it passes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "color/color_configuration.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::color {

// ---- Attachment texts of the working enumerations -----------------------------

// The values written for a configuration without a contract.
std::string_view cvColorPrimaries(ColorPrimaries primaries);
std::string_view cvTransferFunction(TransferFunction transfer);
std::string_view cvYCbCrMatrix(MatrixCoefficients matrix);

// The reading maps; no value for any other text. Both the BT.709 and the
// BT.2020 transfer values read as gamma24.
std::optional<ColorPrimaries> colorPrimariesFromCV(std::string_view cvColorPrimaries);
std::optional<TransferFunction> transferFunctionFromCV(std::string_view cvTransferFunction);
std::optional<MatrixCoefficients> matrixCoefficientsFromCV(std::string_view cvYCbCrMatrix);

// The buffer's transfer attachment through the reading map; srgb when it is
// absent, not a text, or unknown.
TransferFunction transferFunction(const platform::PixelBuffer& pixelBuffer);

// CoreVideo has no constant for the constant-luminance BT.2020 matrix.
inline constexpr std::string_view kYCbCrMatrixITUR2020Constant = "ITU_R_2020_constant";

// ---- Binary payloads ----------------------------------------------------------

inline constexpr std::size_t kMasteringDisplayPayloadSize = 24;
inline constexpr std::size_t kContentLightLevelPayloadSize = 4;

struct MasteringDisplayInfo {
  DisplayPrimaries displayPrimaries{};
  WhitePoint whitePoint{};
  std::uint32_t maxLuminance = 0;  // 0.0001 cd/m²
  std::uint32_t minLuminance = 0;  // 0.0001 cd/m²

  friend bool operator==(const MasteringDisplayInfo&, const MasteringDisplayInfo&) = default;

  // The 24-byte payload. Chromaticities are rounded to the 0.00002 grid and
  // clamped to 0...50000.
  std::vector<std::uint8_t> encodedData() const;

  // The value itself when black is below peak, the four chromaticities are
  // encodable and the primaries are not collinear; else no value.
  std::optional<MasteringDisplayInfo> validated() const;

  // The buffer's mastering display attachment; no value (without a log line)
  // when absent, no value with the log line when it does not parse.
  static std::optional<MasteringDisplayInfo> fromPixelBuffer(const platform::PixelBuffer& pixelBuffer);
  // A payload from another source; absent input gives no value silently.
  static std::optional<MasteringDisplayInfo> fromData(std::optional<std::span<const std::uint8_t>> data);
  // The mastering volume that HDR metadata describes; no value when it lacks
  // primaries or white, its peak does not fit the 0.0001 cd/m² code, or the
  // volume is invalid.
  static std::optional<MasteringDisplayInfo> fromHDRMetadata(const HDRMetadata& hdrMetadata);
};

struct ContentLightLevelInfo {
  std::uint16_t maxContentLightLevel = 0;       // MaxCLL, cd/m²
  std::uint16_t maxFrameAverageLightLevel = 0;  // MaxFALL, cd/m²

  friend bool operator==(const ContentLightLevelInfo&, const ContentLightLevelInfo&) = default;

  // The 4-byte payload.
  std::vector<std::uint8_t> encodedData() const;

  // (0, 0) gives no value silently; MaxCLL below a non-zero MaxFALL, or a
  // payload that is not 4 bytes, gives no value with the log line.
  static std::optional<ContentLightLevelInfo> fromPixelBuffer(const platform::PixelBuffer& pixelBuffer);
  static std::optional<ContentLightLevelInfo> fromData(std::optional<std::span<const std::uint8_t>> data);
};

struct HDRInfo {
  bool isHDR = false;
  TransferFunction transferFunction = TransferFunction::srgb;
  std::optional<MasteringDisplayInfo> masteringDisplayColorVolume{};
  std::optional<ContentLightLevelInfo> contentLightLevel{};

  static const HDRInfo none;  // (false, srgb, none, none)

  friend bool operator==(const HDRInfo&, const HDRInfo&) = default;

  // The buffer's transfer; for PQ or HLG also its two payloads (each may be
  // absent). SDR buffers' payloads are not read.
  static HDRInfo fromPixelBuffer(const platform::PixelBuffer& pixelBuffer);
};
inline const HDRInfo HDRInfo::none{};

// The caseless namespace of buffer predicates. Each is false when the
// attachment is absent or not a text.
namespace CoreVideoColorMetadata {
// Transfer reads as PQ or HLG.
bool isHDR(const platform::PixelBuffer& pixelBuffer);
bool isPQ(const platform::PixelBuffer& pixelBuffer);
bool isHLG(const platform::PixelBuffer& pixelBuffer);
bool hasRec2020Primaries(const platform::PixelBuffer& pixelBuffer);
}  // namespace CoreVideoColorMetadata

}  // namespace qel::color
