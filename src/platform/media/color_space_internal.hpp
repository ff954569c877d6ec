// Shared by the colour-space sources (names, attachments, ICC profiles);
// not for use outside them.
#pragma once

#include <optional>
#include <span>

#include "platform/media/color_space.hpp"

namespace qel::platform::detail {

// `space` with the name of the named space it describes (same transfer and
// range, primaries within rounding of a profile's fixed-point numbers), or
// unchanged when it describes none.
ColorSpace withRecognisedName(ColorSpace space);

struct ClassifiedCurve {
  ColorSpaceTransfer transfer = ColorSpaceTransfer::other;
  double gamma = 0;
};

// The known transfer that a sampled curve (values at i / (n - 1), coded to
// light) follows, or `other`. A pure power law reports its exponent rounded
// to hundredths.
ClassifiedCurve classifyCurve(std::span<const double> samples);

}  // namespace qel::platform::detail
