#include "media/review_texture_capture.hpp"

#include <algorithm>
#include <cmath>

#include "media/bt2390_image_tone_curve.hpp"
#include "platform/image/cpu_image_renderer.hpp"
#include "platform/image/jpeg_encoder.hpp"

namespace qel::media {

ReviewStillGeometry reviewStillGeometry(int pictureWidth, int pictureHeight, std::int64_t sourceWidth,
                                        std::int64_t sourceHeight) {
  const double width = pictureWidth;
  const double height = pictureHeight;
  double cropWidth = width;
  double cropHeight = height;
  // A reference without a source size would divide by zero: crop nothing,
  // keeping the picture's own aspect.
  if (sourceWidth > 0 && sourceHeight > 0) {
    const double aspect = double(sourceWidth) / double(sourceHeight);
    cropWidth = std::min(height * aspect, width);
    cropHeight = std::min(width / aspect, height);
  }
  const double scale =
      std::min({double(kReviewStillMaximumWidth) / cropWidth, double(kReviewStillMaximumHeight) / cropHeight, 1.0});
  ReviewStillGeometry geometry;
  geometry.crop = {(width - cropWidth) / 2, (height - cropHeight) / 2, cropWidth, cropHeight};
  geometry.outputWidth = std::max(1, int(std::floor(cropWidth * scale)));
  geometry.outputHeight = std::max(1, int(std::floor(cropHeight * scale)));
  return geometry;
}

std::expected<std::vector<std::uint8_t>, ReviewCaptureError> encodeReviewStill(const platform::Rgba8Image& picture) {
  for (const int quality : kReviewStillQualities) {
    auto jpeg = platform::image::encodeJpeg(picture, quality);
    if (!jpeg) return std::unexpected(ReviewCaptureError::unavailable);
    if (jpeg->size() <= kReviewStillMaximumBytes) return std::move(*jpeg);
  }
  return std::unexpected(ReviewCaptureError::tooLarge);
}

std::expected<core::CapturedSessionReviewFrame, ReviewCaptureError> ReviewTextureCapture::encodeReviewFrame() const {
  using platform::image::Image;
  if (texture.width() < 1 || texture.height() < 1) return std::unexpected(ReviewCaptureError::unavailable);
  const Image upright = texture.taggedAs(colorSpace).flippedVertically();

  const auto geometry =
      reviewStillGeometry(upright.width(), upright.height(), reference.sourceWidth, reference.sourceHeight);
  auto fitted = upright.resampled(geometry.crop, geometry.outputWidth, geometry.outputHeight);
  if (!fitted) return std::unexpected(ReviewCaptureError::unavailable);

  if (isHDR) {
    auto mapped = fitted->toneMappedToSDRHeadroom(bt2390ImageToneCurve(), std::max(headroom, 1.0f));
    if (!mapped) return std::unexpected(ReviewCaptureError::unavailable);
    fitted = std::move(mapped);
  }

  const auto picture = platform::image::CpuImageRenderer::renderToRgba8(*fitted);
  if (!picture) return std::unexpected(ReviewCaptureError::unavailable);
  auto jpeg = encodeReviewStill(*picture);
  if (!jpeg) return std::unexpected(jpeg.error());
  return core::CapturedSessionReviewFrame::make(reference, *jpeg);
}

}  // namespace qel::media
