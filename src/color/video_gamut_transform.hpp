// Linear-light matrices between the primary sets of the colour contract.
//
// Matrices are row-major and act on column vectors: target RGB = M × source
// RGB. They are worked out in double precision (SMPTE RP 177 normalised
// primary matrices, Bradford chromatic adaptation between differing whites)
// and handed to the GPU stages in single precision.
//
// Thread note: pure functions, safe on any thread.
#pragma once

#include <array>

#include "core/codec_vocabulary.hpp"
#include "platform/media/color_space.hpp"

namespace qel::color {

using Matrix3x3f = std::array<std::array<float, 3>, 3>;
using Matrix3x3d = std::array<std::array<double, 3>, 3>;

namespace VideoGamutTransform {

// The CIE 1931 chromaticities of a contract's primaries and white.
platform::ColorSpacePrimaries chromaticities(core::VTColorPrimaries primaries);

// Linear RGB of `source` primaries to linear RGB of `target` primaries; the
// identity exactly when both are the same case.
Matrix3x3f matrix(core::VTColorPrimaries source, core::VTColorPrimaries target);

// The Y row of the primaries' normalised primary matrix: the weights of R,
// G and B in luminance (0.2126, 0.7152, 0.0722 for BT.709).
std::array<float, 3> luminanceCoefficients(core::VTColorPrimaries primaries);

// Linear RGB to CIE XYZ for the given primaries and white (SMPTE RP 177).
Matrix3x3d normalizedPrimaryMatrix(platform::Chromaticity red, platform::Chromaticity green,
                                   platform::Chromaticity blue, platform::Chromaticity white);

}  // namespace VideoGamutTransform

}  // namespace qel::color
