// Why a review still could not be made.
#pragma once

#include <cstdint>
#include <string_view>

namespace qel::media {

enum class ReviewCaptureError : std::uint8_t {
  unavailable,     // the picture could not be read, rendered or encoded
  sourceChanged,   // the presented source changed while capturing (the renderer's)
  tooLarge,        // above 512 KiB even at the lowest quality
  hdrUnsupported,  // kept for callers that show it; this program always has a headroom tone map
};

// The fixed user-facing text.
std::string_view description(ReviewCaptureError error);

}  // namespace qel::media
