#include "media/review_capture_error.hpp"

namespace qel::media {

std::string_view description(ReviewCaptureError error) {
  switch (error) {
    case ReviewCaptureError::unavailable: return "Frame capture failed. Try again while video is playing.";
    case ReviewCaptureError::sourceChanged: return "The source changed during capture. Try again.";
    case ReviewCaptureError::tooLarge: return "This preview exceeds 512 KiB. Try another frame.";
    case ReviewCaptureError::hdrUnsupported:
      return "HDR frame capture requires macOS 15 or later, or version 18 or later of iOS, iPadOS, or tvOS. Switch "
             "to SDR preview to freeze this frame.";
  }
  return {};
}

namespace {

class ReviewCaptureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qel.review-capture"; }
  std::string message(int value) const override {
    return std::string{description(static_cast<ReviewCaptureError>(value))};
  }
};

}  // namespace

const std::error_category& reviewCaptureCategory() {
  static const ReviewCaptureCategory category;
  return category;
}

std::error_code make_error_code(ReviewCaptureError error) {
  return {static_cast<int>(error), reviewCaptureCategory()};
}

}  // namespace qel::media
