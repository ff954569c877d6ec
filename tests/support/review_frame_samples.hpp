// Held frames for the session review's tests and benchmark: a programme
// reference and a still with enough detail to cost what a real one does.
#pragma once

#include <cstdint>
#include <vector>

#include "core/review_frame_reference.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "platform/media/rgba8_image.hpp"

namespace qel::test {

// A 2160p programme at 29.97 frames/s, as the review tests hold it.
inline core::ReviewFrameReference sampleReviewReference() {
  return {.streamId = "presenter-1",
          .streamStartTime = "2024-05-01T12:00:00Z",
          .sourceName = "",
          .mediaTimeUs = "3723456789",
          .rateNumerator = 30000,
          .rateDenominator = 1001,
          .sourceWidth = 3840,
          .sourceHeight = 2160};
}

// A 1280 × 720 picture with some detail, as the renderer would hand over.
inline std::vector<std::uint8_t> sampleReviewStill() {
  auto picture = platform::Rgba8Image::create(1280, 720);
  for (int y = 0; y < 720; ++y) {
    for (int x = 0; x < 1280; ++x) {
      picture->setPixel(x, y, {std::uint8_t(x / 5), std::uint8_t(y / 3), std::uint8_t((x + y) / 8), 255});
    }
  }
  return platform::image::encodeJpeg(*picture, 80).value();
}

}  // namespace qel::test
