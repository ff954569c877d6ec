// The drawable formats a video view can ask for, and what each sets on the
// view port and its presentation layer.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/media/presentation_layer.hpp"

namespace qel::ui {

enum class VideoPixelFormatHint : std::uint8_t { sdr8Bit, sdr10Bit, hdr };

struct VideoPixelFormatSettings {
  platform::PresentationPixelFormat pixelFormat = platform::PresentationPixelFormat::bgra8Unorm;
  // The SDR formats set the view port's colour space to sRGB; `hdr` leaves
  // it as it is (the owner or the renderer sets it).
  bool setsSrgbColorSpace = false;
  bool wantsExtendedDynamicRangeContent = false;
  friend bool operator==(const VideoPixelFormatSettings&, const VideoPixelFormatSettings&) = default;
};

VideoPixelFormatSettings pixelFormatSettings(VideoPixelFormatHint hint);

// The hint a view stores: `hdr` whenever HDR is enabled, whatever was asked.
VideoPixelFormatHint storedPixelFormatHint(VideoPixelFormatHint requested, bool hdrEnabled);

// The frame rate a continuously drawing view asks for on a screen: its
// refresh rate, at least 60; a screen without a rate counts as 60.
int preferredFramesPerSecond(std::optional<double> screenRefreshRate);

}  // namespace qel::ui
