// The fixed data the CIE xy scope is drawn from: the spectral locus (the
// horseshoe of pure wavelengths, closed by the straight line from 700 nm
// back to 380 nm), a display colour for any chromaticity to paint its
// inside, and the D65 white. The guide triangles are trianglePoints() of
// VideoScopeGamut.
//
// The locus and the matrix are built once on first use (thread-safe) and
// are read-only afterwards; displayColor runs per background pixel and
// allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "color/scopes/scope_point.hpp"

namespace qel::color::VideoScopeCIE {

struct Sample {
  int nm = 0;       // wavelength, nanometres
  ScopePoint xy{};  // CIE 1931 chromaticity
  friend bool operator==(const Sample&, const Sample&) = default;
};

inline constexpr std::size_t kSpectralSampleCount = 321;  // 380 nm to 700 nm, 1 nm apart

// x̄, ȳ, z̄ of the CIE 1931 2-degree observer, one row per nanometre from 380.
std::span<const std::array<double, 3>, kSpectralSampleCount> colorMatchingTable();

// One sample per row of the table, in wavelength order.
std::span<const Sample, kSpectralSampleCount> spectralLocus();

// D65.
inline constexpr ScopePoint whitePoint{0.3127, 0.329};

// CIE XYZ to linear BT.709 RGB (the inverse of the BT.709 RGB → XYZ matrix).
const ScopeMatrix3& xyzToRGB();

// The sRGB-encoded colour that shows a chromaticity's hue and saturation:
// negative channels cut to 0, then scaled so the brightest channel is 1.
// Black (0, 0, 0) where nothing is left.
std::array<double, 3> displayColor(double x, double y);

}  // namespace qel::color::VideoScopeCIE
