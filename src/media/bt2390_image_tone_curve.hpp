// The BT.2390 EETF as a tone curve of the image-operation layer: the colour
// module's double-precision reference for the CPU evaluator and its GLSL
// file for the GPU one. Both of the layer's tone maps (HDR to SDR and
// headroom) use it.
#pragma once

#include <memory>

#include "platform/image/image.hpp"

namespace qel::media {

std::shared_ptr<const platform::image::ToneCurve> bt2390ImageToneCurve();

}  // namespace qel::media
