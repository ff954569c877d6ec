// Colour matching between colour spaces, as the image layer does it: decode
// each channel to relative linear light, move between primaries with one
// 3 × 3 matrix in linear light, encode with the target's curve.
//
// Conventions of the layer:
// - Relative light 1.0 is reference (SDR) white. PQ decodes to nits ÷ 203
//   (the BT.2408 reference white), HLG to display light of a 1000-nit
//   display (the BT.2100 OOTF, gamma 1.2) ÷ 203; encoding does the inverse.
// - The SDR curves are applied to |v| with the sign kept, so extended-range
//   values pass through any match and back unchanged; PQ and HLG clamp
//   below at 0 (and PQ above at 1).
// - Primaries with different whites are adapted with the Bradford transform.
// - A space described only by an ICC profile (transfer `other`) is matched
//   through Little CMS: the profile's conversion to linear light of BT.709
//   primaries, and back, are baked into 33-point cubes once per profile and
//   applied trilinearly, so the GPU and the CPU evaluate the same tables.
//
// Thread note: values and pure functions; the cube cache locks itself.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media/color_space.hpp"

namespace qel::platform::image {

inline constexpr double kReferenceWhiteNits = 203.0;
inline constexpr double kHLGNominalPeakNits = 1000.0;

using Matrix3 = std::array<std::array<double, 3>, 3>;  // m[row][column]

// A trilinear colour cube: size³ entries of four floats (R, G, B, A), red
// varying fastest, then green, then blue; inputs are clamped to [0, 1].
struct ColorCubeTable {
  int size = 0;
  std::shared_ptr<const std::vector<float>> data;

  // size 2 to 256 with 4 × size³ samples.
  bool isValid() const;
};

// Trilinear look-up of one RGB triple (computed in float, entry by entry).
std::array<float, 3> lookUpColorCube(const ColorCubeTable& cube, std::array<float, 3> rgb);

// How one side of a match turns codes into light or back.
enum class CurveKind : std::uint8_t { linear, srgb, bt709, gamma, pq, hlg, smpte240m, iccCube };

struct CurveStep {
  CurveKind kind = CurveKind::linear;
  float exponent = 1;                  // for `gamma`
  std::array<float, 3> luma{};         // luminance weights of the side's primaries (for HLG's OOTF)
  std::optional<ColorCubeTable> cube;  // for `iccCube`
};

// Everything a match needs, computed once when the operation is built.
struct ColorMatch {
  bool identity = false;
  CurveStep decode;
  Matrix3 matrix{};  // source linear RGB to target linear RGB
  CurveStep encode;
};

// The match from one space to another; none when either space cannot be
// decoded (an `other` curve without a usable ICC profile).
std::optional<ColorMatch> makeColorMatch(const ColorSpace& source, const ColorSpace& target);

// One RGB triple through a match (the CPU reference; alpha is not touched).
std::array<float, 3> applyColorMatch(const ColorMatch& match, std::array<float, 3> rgb);

// The linear RGB to CIE XYZ matrix of a set of primaries, and the luminance
// weights (its Y row).
Matrix3 rgbToXYZ(const ColorSpacePrimaries& primaries);
std::array<float, 3> lumaWeights(const ColorSpacePrimaries& primaries);
// Source linear RGB to target linear RGB, Bradford-adapted between whites.
Matrix3 gamutMatrix(const ColorSpacePrimaries& source, const ColorSpacePrimaries& target);

// Per-channel curves, exposed for the GPU tests: code to relative light and
// back (HLG here is the curve alone, scene light 0 to 1, without the OOTF).
float decodeChannel(CurveKind kind, float exponent, float code);
float encodeChannel(CurveKind kind, float exponent, float light);

// The extended-linear form of a space: same primaries, linear curve,
// extended range, no name unless it matches a named one.
ColorSpace extendedLinearForm(const ColorSpace& space);

}  // namespace qel::platform::image
