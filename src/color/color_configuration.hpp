// The colour module's working vocabulary: how a picture's samples are to be
// read (primaries, transfer function, Y'CbCr matrix, range, white point),
// the static HDR metadata that may come with them, and ColorConfiguration,
// the one value that carries all of it through receivers, the view model,
// the renderer and the outputs.
//
// Two forms of the same facts live side by side. core::VideoColorContract is
// the compact wire and comparison form; ColorConfiguration is the richer
// working form. When a configuration carries a contract (`signalColor`), the
// contract is authoritative: primaries, transfer, matrix, range and white
// point are derived from it whenever the configuration is built, decoded or
// has its range changed, so the two can never disagree.
//
// Everything here is a plain value, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/codec_vocabulary.hpp"
#include "platform/data/json.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::color {

enum class ColorPrimaries : std::uint8_t { rec709, rec2020, displayP3, dciP3 };
enum class TransferFunction : std::uint8_t { srgb, gamma24, gamma26, pq, hlg };
enum class MatrixCoefficients : std::uint8_t { bt709, bt2020nc, bt2020c, bt601 };

// CIE 1931 chromaticity of a white point.
struct WhitePoint {
  double x = 0;
  double y = 0;

  static const WhitePoint d65;  // (0.3127, 0.329)

  friend bool operator==(const WhitePoint&, const WhitePoint&) = default;

  platform::Json toJson() const;
  // "x" and "y" required.
  static platform::JsonResult<WhitePoint> fromJson(const platform::Json& value, std::string_view path = {});
};
inline constexpr WhitePoint WhitePoint::d65{0.3127, 0.329};

// The white point of DCI-P3 cinema projection; only a contract with DCI-P3
// primaries selects it.
inline constexpr WhitePoint kDCIWhitePoint{0.314, 0.351};

// CIE 1931 chromaticities of three display primaries.
struct DisplayPrimaries {
  double redX = 0;
  double redY = 0;
  double greenX = 0;
  double greenY = 0;
  double blueX = 0;
  double blueY = 0;

  static const DisplayPrimaries rec2020;
  static const DisplayPrimaries rec709;
  static const DisplayPrimaries displayP3;

  // The three primaries and the given white point each fit the 0.00002
  // code grid of the mastering display payload, and the primaries span a
  // triangle (are not collinear). Whether the white point lies inside that
  // triangle is not tested.
  bool isValidMasteringVolume(double whitePointX, double whitePointY) const;

  friend bool operator==(const DisplayPrimaries&, const DisplayPrimaries&) = default;

  platform::Json toJson() const;
  // All six keys required.
  static platform::JsonResult<DisplayPrimaries> fromJson(const platform::Json& value, std::string_view path = {});
};
inline constexpr DisplayPrimaries DisplayPrimaries::rec2020{0.708, 0.292, 0.170, 0.797, 0.131, 0.046};
inline constexpr DisplayPrimaries DisplayPrimaries::rec709{0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
inline constexpr DisplayPrimaries DisplayPrimaries::displayP3{0.68, 0.32, 0.265, 0.69, 0.15, 0.06};

// Static HDR metadata of a signal. Mind the units: the mastering peak is in
// whole cd/m², the mastering black in 0.0001 cd/m² (50 means 0.005 cd/m²).
struct HDRMetadata {
  std::uint16_t maxContentLightLevel = 0;          // MaxCLL, cd/m²
  std::uint16_t maxFrameAverageLightLevel = 0;     // MaxFALL, cd/m²
  std::uint32_t maxDisplayMasteringLuminance = 0;  // whole cd/m²
  std::uint32_t minDisplayMasteringLuminance = 0;  // 0.0001 cd/m²
  std::optional<DisplayPrimaries> displayPrimaries{};
  std::optional<WhitePoint> masteringWhitePoint{};
  // The peak as an exact 0.0001 cd/m² code, for producers that know it more
  // finely than whole cd/m². Never encoded in JSON.
  std::optional<std::uint32_t> exactMaxLuminanceCode{};

  static const HDRMetadata hdr10Default;   // 1000 / 400 / 1000 cd/m² / 0.005 cd/m², BT.2020, D65
  static const HDRMetadata hdr10Peak4000;  // 4000 / 1000 / 4000 cd/m² / 0.005 cd/m², BT.2020, D65

  // The mastering peak in 0.0001 cd/m²: the exact code when present, else the
  // whole-cd/m² peak × 10000, saturating at 4294967295.
  std::uint32_t maxLuminanceCode() const;

  friend bool operator==(const HDRMetadata&, const HDRMetadata&) = default;

  // The four numbers always; primaries and white point only when present;
  // the exact code never.
  platform::Json toJson() const;
  // The four numbers required and range-checked against their widths; the
  // two optional members may be absent or null. No exact code is read.
  static platform::JsonResult<HDRMetadata> fromJson(const platform::Json& value, std::string_view path = {});
};
inline constexpr HDRMetadata HDRMetadata::hdr10Default{
    1000, 400, 1000, 50, DisplayPrimaries::rec2020, WhitePoint::d65, std::nullopt};
inline constexpr HDRMetadata HDRMetadata::hdr10Peak4000{
    4000, 1000, 4000, 50, DisplayPrimaries::rec2020, WhitePoint::d65, std::nullopt};

struct ColorMetadata;

struct ColorConfiguration {
  // Fields in their documented order. Prefer the constructors to assigning
  // fields one by one: only they keep a contract and the fields in step.
  ColorPrimaries primaries = ColorPrimaries::rec709;
  TransferFunction transfer = TransferFunction::gamma24;
  MatrixCoefficients matrix = MatrixCoefficients::bt709;
  core::SignalRange range = core::SignalRange::video;
  std::optional<HDRMetadata> hdrMetadata{};
  WhitePoint whitePoint = WhitePoint::d65;
  std::optional<core::VideoColorContract> signalColor{};

  // The module default: BT.709 primaries and matrix, gamma 2.4, video range,
  // D65, no HDR metadata, no contract.
  ColorConfiguration() = default;

  // Field by field. Without a contract the arguments are stored unchanged.
  // With one, the configuration is derived from the contract: the given
  // transfer and matrix survive only where the contract's values have no
  // counterpart, the HDR metadata only when the contract is HDR, and the
  // white point never.
  ColorConfiguration(ColorPrimaries primaries, TransferFunction transfer, MatrixCoefficients matrix,
                     core::SignalRange range, std::optional<HDRMetadata> hdrMetadata = std::nullopt,
                     WhitePoint whitePoint = WhitePoint::d65,
                     std::optional<core::VideoColorContract> signalColor = std::nullopt);

  // A configuration derived from (and carrying) a contract.
  explicit ColorConfiguration(const core::VideoColorContract& signalColor,
                              std::optional<HDRMetadata> hdrMetadata = std::nullopt);

  // The configuration of a named preset (D65, no contract).
  explicit ColorConfiguration(core::ColorPreset preset);

  // The configuration with the same six fields and no contract.
  explicit ColorConfiguration(const ColorMetadata& colorMetadata);

  static ColorConfiguration defaultConfiguration() { return ColorConfiguration(); }

  // PQ or HLG transfer.
  bool isHDR() const;
  // Any primaries but BT.709.
  bool isWideGamut() const;

  // The same configuration with another range. With a contract the
  // contract's range changes too and everything is derived again from it.
  ColorConfiguration withRange(core::SignalRange newRange) const;

  // ---- Pixel buffer attachments (defined with the CoreVideo colour code) ----

  // Colour tags: the contract's tags when there is a contract, else the
  // primaries, transfer and matrix attachments (propagating). The range is
  // never attached: the pixel format carries it.
  void attachColorTags(platform::PixelBuffer& pixelBuffer) const;
  // Drops mastering display and content light level attachments that do not
  // parse, then, for an HDR configuration with metadata, adds whichever of the
  // two the buffer lacks. A valid attachment already there always wins.
  void attachHDRMetadata(platform::PixelBuffer& pixelBuffer) const;
  // attachColorTags, then attachHDRMetadata.
  void attachColorAndHDR(platform::PixelBuffer& pixelBuffer) const;
  // Whether the buffer's transfer attachment agrees with this configuration
  // being HDR or SDR; a missing or unfamiliar attachment agrees.
  bool matchesTransferAttachment(const platform::PixelBuffer& pixelBuffer) const;

  friend bool operator==(const ColorConfiguration&, const ColorConfiguration&) = default;

  // "hdrMetadata" and "signalColor" are written only when present.
  platform::Json toJson() const;
  // "primaries", "transfer", "matrix", "range" and "whitePoint" required;
  // "hdrMetadata" and "signalColor" may be absent or null; unknown members
  // ignored. A present contract then decides the configuration as in the
  // contract constructor.
  static platform::JsonResult<ColorConfiguration> fromJson(const platform::Json& value, std::string_view path = {});
};

// The first six fields of a configuration, without a contract.
struct ColorMetadata {
  ColorPrimaries primaries = ColorPrimaries::rec709;
  TransferFunction transfer = TransferFunction::gamma24;
  MatrixCoefficients matrix = MatrixCoefficients::bt709;
  core::SignalRange range = core::SignalRange::video;
  std::optional<HDRMetadata> hdrMetadata{};
  WhitePoint whitePoint = WhitePoint::d65;

  // The configuration's six fields; its contract is dropped.
  static ColorMetadata fromConfiguration(const ColorConfiguration& configuration);

  friend bool operator==(const ColorMetadata&, const ColorMetadata&) = default;

  platform::Json toJson() const;
  // Same keys and rules as ColorConfiguration, no contract rule.
  static platform::JsonResult<ColorMetadata> fromJson(const platform::Json& value, std::string_view path = {});
};

// The contract's enumerations in the working vocabulary (no value where
// there is no counterpart: SMPTE C and EBU 3213 primaries).
std::optional<ColorPrimaries> colorPrimaries(core::VTColorPrimaries primaries);
std::optional<TransferFunction> transferFunction(core::VTTransferFunction transfer);
std::optional<MatrixCoefficients> matrixCoefficients(core::VTMatrixCoefficients matrix);

}  // namespace qel::color

namespace qel::platform {
template <>
struct WireNames<color::ColorPrimaries> {
  static constexpr std::array<std::string_view, 4> texts{"bt709", "bt2020", "display-p3", "dci-p3"};
};
template <>
struct WireNames<color::TransferFunction> {
  static constexpr std::array<std::string_view, 5> texts{"srgb", "gamma-2.4", "gamma-2.6", "smpte-st-2084",
                                                         "arib-std-b67"};
};
template <>
struct WireNames<color::MatrixCoefficients> {
  static constexpr std::array<std::string_view, 4> texts{"bt709", "bt2020-ncl", "bt2020-cl", "bt601"};
};
}  // namespace qel::platform
