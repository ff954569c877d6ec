// Vectorisable CPU loops for the conversions that run per frame on machines
// without a hardware GPU: bi-planar Y'CbCr to bi-planar Y'CbCr (range,
// depth and chroma changes at one size) and 'BGRA' to bi-planar Y'CbCr at
// one size. They give exactly the reference's outputs (same integer
// arithmetic: tables over the few input codes, exact divisions otherwise).
#pragma once

#include "codecs/frame_conversion_kernels.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::codecs {

// Whether convertFast handles these parameters.
bool hasFastConversion(const ConversionParams& params, platform::FourCharCode sourceFormat);

// Writes the conversion of `source` into `target` (a bi-planar buffer of the
// output size and target layout). False when the parameters have no fast path.
bool convertFast(const ConversionParams& params, const platform::PixelBuffer& source, platform::PixelBuffer& target);

}  // namespace qel::codecs
