#include "ui/core/video/video_pixel_format_hint.hpp"

#include <algorithm>
#include <cmath>

namespace qel::ui {

using platform::PresentationPixelFormat;

VideoPixelFormatSettings pixelFormatSettings(VideoPixelFormatHint hint) {
  switch (hint) {
    case VideoPixelFormatHint::sdr10Bit: return {PresentationPixelFormat::bgr10a2Unorm, true, false};
    case VideoPixelFormatHint::hdr: return {PresentationPixelFormat::rgba16Float, false, true};
    case VideoPixelFormatHint::sdr8Bit: break;
  }
  // The plain unsigned-normalised format, not an sRGB-encoding one: the sRGB
  // part is the colour space, and the renderer writes encoded values itself.
  return {PresentationPixelFormat::bgra8Unorm, true, false};
}

VideoPixelFormatHint storedPixelFormatHint(VideoPixelFormatHint requested, bool hdrEnabled) {
  return hdrEnabled ? VideoPixelFormatHint::hdr : requested;
}

int preferredFramesPerSecond(std::optional<double> screenRefreshRate) {
  constexpr int kMinimum = 60;
  if (!screenRefreshRate || !std::isfinite(*screenRefreshRate) || *screenRefreshRate <= 0) return kMinimum;
  // Screens report rates such as 59.95 or 143.98: the nearest whole rate.
  const double rounded = std::round(std::min(*screenRefreshRate, 1000.0));
  return std::max(kMinimum, static_cast<int>(rounded));
}

}  // namespace qel::ui
