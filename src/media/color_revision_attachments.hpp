// The colour-state stamp a decoded picture carries to the display tick and
// the outputs: "com.qel.player.color-state-revision" and
// "com.qel.player.detected-transfer-revision" (the keys of
// media_color_revision_policy.hpp), attached without propagation to derived
// buffers. A revision is only ever written and read where a double holds it
// exactly.
//
// Attachment numbers are doubles, which hold every integer only up to 2^53.
// A revision is therefore written only while it fits exactly; a larger one
// is not written (its key is removed, so a stale stamp cannot survive) and
// the buffer reads as unstamped. A read accepts only an exact non-negative
// integer no larger than 2^53: anything else counts as absent, never rounded
// to a neighbouring revision.
//
// Thread note: touches only the buffer's attachments (which have their own
// lock); any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "media/media_color_revision_policy.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::media {

// The largest revision an attachment holds exactly.
inline constexpr std::uint64_t kLargestExactRevision = std::uint64_t{1} << 53;

// Sets both attachments; false when a revision was too large to store (that
// attachment is then absent).
bool writeColorRevisionAttachments(platform::PixelBuffer& buffer, std::uint64_t colorState,
                                   std::uint64_t detectedTransfer);
// Both revisions, or none unless both are present as exact integers.
std::optional<MediaColorRevisionStamp> readColorRevisionAttachments(const platform::PixelBuffer& buffer);

}  // namespace qel::media
