// What a decoded picture is tagged with before it is handed to the
// presenter: the stream's colour, the colour-state stamp, the output bit
// depth and the review reference, all attached without propagation to
// derived buffers. The player's video road fills them in at ingest, from
// one look at its state, so a picture carries the state its unit was
// submitted under.
//
// Thread note: plain values; apply() touches only the picture's attachments
// (which lock themselves), on the decode queue's worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "color/color_configuration.hpp"
#include "core/review_frame_reference.hpp"
#include "media/media_color_revision_policy.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::media {

inline constexpr std::string_view kOutputBitDepthAttachment = "com.qel.player.output-bit-depth";

struct DecodedPictureTags {
  std::optional<color::ColorConfiguration> colour;
  // "Auto" keeps a picture's own HDR/SDR transfer over a configuration
  // that disagrees with it; an explicit choice always wins.
  bool overrideIsAuto = true;
  MediaColorRevisionStamp colourRevision;
  std::optional<std::int64_t> outputBitDepth;
  // Stamped with the picture's media time and size when attached.
  std::optional<core::ReviewFrameReference> reviewSource;

  void apply(platform::PixelBuffer& picture, std::int64_t timestampUs) const;
};

}  // namespace qel::media
