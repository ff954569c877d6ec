// A captured picture on its way to becoming a review still: the rendered
// picture, the source frame it shows, and how its values are to be read.
// encodeReviewFrame() turns it into a JPEG of at most 1920 × 1080 and at
// most 512 KiB, in Base64 beside the reference.
//
// The picture is an image of the image-operation layer whose first row is
// the bottom of the picture (the framebuffer convention of the renderer's
// capture), so encoding starts by mirroring it top to bottom.
//
// Thread note: self-contained; runs off the main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "core/captured_session_review_frame.hpp"
#include "core/review_frame_reference.hpp"
#include "media/review_capture_error.hpp"
#include "platform/image/image.hpp"
#include "platform/media/color_space.hpp"
#include "platform/media/rgba8_image.hpp"

namespace qel::media {

inline constexpr int kReviewStillMaximumWidth = 1920;
inline constexpr int kReviewStillMaximumHeight = 1080;
inline constexpr std::size_t kReviewStillMaximumBytes = 524288;  // inclusive
// JPEG qualities tried in turn (0.82, 0.62, 0.42 and 0.25 of the scale).
inline constexpr std::array<int, 4> kReviewStillQualities{82, 62, 42, 25};

// Where the still comes from in a picture and how large it is.
struct ReviewStillGeometry {
  platform::image::ImageRect crop;  // centred on the picture, the source's aspect
  int outputWidth = 0;
  int outputHeight = 0;
  bool operator==(const ReviewStillGeometry&) const = default;
};

// The crop to the source's aspect ratio (sourceWidth ÷ sourceHeight; a
// source size that is not positive crops nothing) and the fit into
// 1920 × 1080 without enlarging, each side at least 1 pixel.
ReviewStillGeometry reviewStillGeometry(int pictureWidth, int pictureHeight, std::int64_t sourceWidth,
                                        std::int64_t sourceHeight);

// The first JPEG of the quality steps that fits the size limit; tooLarge
// when none does, unavailable when encoding fails.
std::expected<std::vector<std::uint8_t>, ReviewCaptureError> encodeReviewStill(const platform::Rgba8Image& picture);

struct ReviewTextureCapture {
  platform::image::Image texture;
  core::ReviewFrameReference reference;
  platform::ColorSpace colorSpace;
  bool isHDR = false;
  float headroom = 1;  // of the display the picture was rendered for (1 = SDR)

  // Never hdrUnsupported here: HDR pictures are brought to SDR with the
  // BT.2390 headroom tone map.
  std::expected<core::CapturedSessionReviewFrame, ReviewCaptureError> encodeReviewFrame() const;
};

}  // namespace qel::media
