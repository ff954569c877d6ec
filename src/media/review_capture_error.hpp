// Why a review still could not be made.
#pragma once

#include <system_error>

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

// As an error code, so a capture's result carries these and a cancellation
// (asio::error::operation_aborted) alike.
const std::error_category& reviewCaptureCategory();
std::error_code make_error_code(ReviewCaptureError error);

}  // namespace qel::media

template <>
struct std::is_error_code_enum<qel::media::ReviewCaptureError> : std::true_type {};
