// libavutil's chroma siting as the text of the chroma location attachment,
// shared by everything that tags pictures libavcodec decoded.
#pragma once

#include <optional>
#include <string_view>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::codecs {

// None for an unspecified (or unknown) siting.
inline std::optional<std::string_view> chromaLocationText(AVChromaLocation location) {
  switch (location) {
    case AVCHROMA_LOC_LEFT: return platform::kCVImageBufferChromaLocation_Left;
    case AVCHROMA_LOC_CENTER: return platform::kCVImageBufferChromaLocation_Center;
    case AVCHROMA_LOC_TOPLEFT: return platform::kCVImageBufferChromaLocation_TopLeft;
    case AVCHROMA_LOC_TOP: return platform::kCVImageBufferChromaLocation_Top;
    case AVCHROMA_LOC_BOTTOMLEFT: return platform::kCVImageBufferChromaLocation_BottomLeft;
    case AVCHROMA_LOC_BOTTOM: return platform::kCVImageBufferChromaLocation_Bottom;
    default: return std::nullopt;
  }
}

}  // namespace qel::codecs
