// RGB colour spaces: named spaces, spaces described by pixel-buffer colour
// attachments, and spaces read from ICC profiles.
//
// A ColorSpace is a plain value: the chromaticities of its primaries and
// white, its transfer curve, whether values beyond [0, 1] carry meaning, and,
// for the named spaces, the name (one of the kCGColorSpace* texts below; each
// text is its own name). Renderers and outputs compare spaces, test them for
// PQ or HLG, and read the primaries to build gamut matrices; nothing here
// converts pixels.
//
// Thread note: values only; every function is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform {

class AttachmentDictionary;

// ---- Names ------------------------------------------------------------------

inline constexpr std::string_view kCGColorSpaceSRGB = "kCGColorSpaceSRGB";
inline constexpr std::string_view kCGColorSpaceDisplayP3 = "kCGColorSpaceDisplayP3";
inline constexpr std::string_view kCGColorSpaceDCIP3 = "kCGColorSpaceDCIP3";
inline constexpr std::string_view kCGColorSpaceITUR_709 = "kCGColorSpaceITUR_709";
inline constexpr std::string_view kCGColorSpaceITUR_709_PQ = "kCGColorSpaceITUR_709_PQ";
inline constexpr std::string_view kCGColorSpaceITUR_709_HLG = "kCGColorSpaceITUR_709_HLG";
inline constexpr std::string_view kCGColorSpaceITUR_2020 = "kCGColorSpaceITUR_2020";
inline constexpr std::string_view kCGColorSpaceITUR_2100_PQ = "kCGColorSpaceITUR_2100_PQ";
inline constexpr std::string_view kCGColorSpaceITUR_2100_HLG = "kCGColorSpaceITUR_2100_HLG";
inline constexpr std::string_view kCGColorSpaceDisplayP3_PQ = "kCGColorSpaceDisplayP3_PQ";
inline constexpr std::string_view kCGColorSpaceDisplayP3_HLG = "kCGColorSpaceDisplayP3_HLG";
inline constexpr std::string_view kCGColorSpaceExtendedLinearSRGB = "kCGColorSpaceExtendedLinearSRGB";
inline constexpr std::string_view kCGColorSpaceExtendedLinearDisplayP3 = "kCGColorSpaceExtendedLinearDisplayP3";
inline constexpr std::string_view kCGColorSpaceExtendedLinearITUR_2020 = "kCGColorSpaceExtendedLinearITUR_2020";

// ---- Parts of a space -------------------------------------------------------

struct Chromaticity {
  double x = 0;
  double y = 0;
  bool operator==(const Chromaticity&) const = default;
};

struct ColorSpacePrimaries {
  Chromaticity red;
  Chromaticity green;
  Chromaticity blue;
  Chromaticity white;
  bool operator==(const ColorSpacePrimaries&) const = default;

  // Every component within `tolerance` of the other's.
  bool approximatelyEquals(const ColorSpacePrimaries& other, double tolerance) const;

  static constexpr ColorSpacePrimaries bt709() { return {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, kD65}; }
  static constexpr ColorSpacePrimaries bt2020() { return {{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}, kD65}; }
  static constexpr ColorSpacePrimaries displayP3() { return {{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}, kD65}; }
  static constexpr ColorSpacePrimaries dciP3() { return {{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}, {0.314, 0.351}}; }
  static constexpr ColorSpacePrimaries smpteC() { return {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, kD65}; }
  static constexpr ColorSpacePrimaries ebu3213() { return {{0.64, 0.33}, {0.29, 0.60}, {0.15, 0.06}, kD65}; }

 private:
  static constexpr Chromaticity kD65{0.3127, 0.329};
};

// The curve from coded value to light.
enum class ColorSpaceTransfer : std::uint8_t {
  linear,
  srgb,
  bt709,      // BT.709 (also BT.2020's) inverse camera curve
  gamma,      // a pure power law; ColorSpace::gamma holds the exponent
  pq,         // SMPTE ST 2084
  hlg,        // ITU-R BT.2100 hybrid log-gamma
  smpte428,   // SMPTE ST 428-1 (a 2.6 power)
  smpte240m,  // SMPTE 240M
  other,      // an ICC curve that is none of the above
};

// ---- The space --------------------------------------------------------------

struct ColorSpace {
  // A kCGColorSpace* name; empty for a space that matches no named one.
  std::string name;
  ColorSpacePrimaries primaries = ColorSpacePrimaries::bt709();
  ColorSpaceTransfer transfer = ColorSpaceTransfer::srgb;
  double gamma = 0;                      // the exponent when transfer is `gamma`, else 0
  bool extendedRange = false;            // values below 0 and above 1 are meaningful
  std::vector<std::uint8_t> iccProfile;  // the profile a space was read from, else empty

  bool operator==(const ColorSpace&) const = default;

  // A named space; no value for an unknown name.
  static std::optional<ColorSpace> named(std::string_view name);
  // The sRGB space, which cannot fail.
  static ColorSpace sRGB();

  // The space that the primaries, transfer-function and gamma-level
  // attachments describe (the matrix does not shape an RGB space). Only
  // where the mapping is unambiguous: unknown or missing primaries or
  // transfer, or the use-gamma transfer without a positive finite gamma
  // level (at most 10), give no value. A description equal to a named space
  // gets that space's name.
  static std::optional<ColorSpace> fromAttachments(const AttachmentDictionary& attachments);

  // The space of an RGB ICC profile (read with Little CMS): primaries from
  // the colorant tags (undoing the chromatic adaptation to the D50
  // connection space) or from the profile's video signal ('cicp') tag, the
  // transfer from that tag or by matching the red TRC against the known
  // curves. Profiles that do not parse, are not RGB, lack both colorants and
  // a usable video signal tag, are shorter than a header or longer than
  // kMaximumICCProfileBytes give no value. A profile that matches a named
  // space gets that name.
  static std::optional<ColorSpace> fromICCProfile(std::span<const std::uint8_t> profile);
  static constexpr std::size_t kMaximumICCProfileBytes = 4 * 1024 * 1024;

  bool isPQ() const { return transfer == ColorSpaceTransfer::pq; }
  bool isHLG() const { return transfer == ColorSpaceTransfer::hlg; }
  // PQ or HLG: the space carries high dynamic range.
  bool usesITUR2100TF() const { return isPQ() || isHLG(); }
};

// Every name ColorSpace::named knows.
std::span<const std::string_view> allColorSpaceNames();

// The transfer curve as a function from coded value in [0, 1] to relative
// light: PQ gives 1 at 10000 cd/m², HLG is the inverse camera curve with 1 at
// code 1, `gamma` uses `exponent`. Values outside [0, 1] are clamped first.
// No value for `other`.
std::optional<double> transferToLinear(ColorSpaceTransfer transfer, double code, double exponent = 0);

}  // namespace qel::platform
