// The review reference of a decoded picture, carried as a pixel-buffer
// attachment from the decode path to the renderer: the reference's JSON as
// bytes under "com.qel.review.reference", never propagated to buffers made
// from the picture (a converted or graded copy is not the decoded frame).
//
// Thread note: the attachment dictionary locks itself; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/review_frame_reference.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::media {

inline constexpr std::string_view reviewReferenceKey = "com.qel.review.reference";

// Encodes and attaches; a reference that cannot be encoded (text that is
// not UTF-8) leaves the buffer without the attachment.
void attachReviewReference(const core::ReviewFrameReference& reference, platform::PixelBuffer& buffer);

// The attached reference; none when the attachment is absent, not bytes,
// or not a valid reference.
std::optional<core::ReviewFrameReference> reviewReference(const platform::PixelBuffer& buffer);

}  // namespace qel::media
