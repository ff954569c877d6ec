#include "media/native_playback_output_grader.hpp"

#include <utility>

#include "color/video_color_signal.hpp"
#include "media/managed_video_frame_processor.hpp"
#include "platform/image/cpu_image_renderer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::media {

NativePlaybackOutputGrader::NativePlaybackOutputGrader() : NativePlaybackOutputGrader(sharedManagedGrade()) {}

NativePlaybackOutputGrader::ManagedGrade NativePlaybackOutputGrader::sharedManagedGrade() {
  return [](const std::shared_ptr<platform::PixelBuffer>& frame, std::optional<core::SignalRange> levels,
            std::optional<std::uint32_t> fallbackPeak, const color::CubeLUT& lut) -> GradeResult {
    const auto processor = ManagedVideoFrameProcessor::shared();
    if (!processor) {
      return std::unexpected(color::ManagedVideoProcessingError::processingFailed("output LUT is unavailable"));
    }
    auto picture = processor->gradedPlaybackFrame(frame, lut, levels, fallbackPeak, nullptr);
    if (!picture) return std::unexpected(picture.error());
    auto pixels = (*picture)->pixels();
    if (!pixels) {
      return std::unexpected(color::ManagedVideoProcessingError::processingFailed(pixels.error().message()));
    }
    return std::move(*pixels);
  };
}

NativePlaybackOutputGrader::NativePlaybackOutputGrader(ManagedGrade managed,
                                                       std::shared_ptr<platform::image::GpuImageRenderer> images)
    : managed_(std::move(managed)), images_(std::move(images)) {}

void NativePlaybackOutputGrader::setLUT(std::optional<color::CubeLUT> lut) {
  // Built outside the lock, which guards only the swap.
  std::shared_ptr<const NativePlaybackLUT> built;
  if (lut) built = std::make_shared<const NativePlaybackLUT>(std::move(*lut));
  std::lock_guard guard(lock_);
  storedLUT_ = std::move(built);
}

bool NativePlaybackOutputGrader::hasLUT() const {
  std::lock_guard guard(lock_);
  return storedLUT_ != nullptr;
}

std::shared_ptr<const NativePlaybackLUT> NativePlaybackOutputGrader::lut() const {
  std::lock_guard guard(lock_);
  return storedLUT_;
}

NativePlaybackOutputGrader::GradeResult NativePlaybackOutputGrader::grade(
    const std::shared_ptr<platform::PixelBuffer>& frame, std::optional<core::SignalRange> levels,
    std::optional<std::uint32_t> fallbackPeak) const {
  const auto lut = this->lut();
  if (!lut || !managed_ || frame == nullptr) {
    return std::unexpected(color::ManagedVideoProcessingError::processingFailed("output LUT is unavailable"));
  }
  auto managed = managed_(frame, levels, fallbackPeak, lut->cube());
  if (managed) return managed;

  // The image path reads the range from the pixel format; a frame whose
  // range the caller reads otherwise cannot go there without grading the
  // wrong levels.
  const auto format = frame->pixelFormat();
  if (color::isFullRangeSignal(format, levels) != color::isFullRangePixelFormat(format)) return managed;
  if (auto graded = imageGrade(*lut, frame)) return std::move(*graded);
  return managed;
}

std::optional<std::shared_ptr<platform::PixelBuffer>> NativePlaybackOutputGrader::imageGrade(
    const NativePlaybackLUT& lut, const std::shared_ptr<platform::PixelBuffer>& frame) const {
  const auto image = lut.gradedImage(frame, false, std::nullopt);
  if (!image || frame->width() < 1 || frame->height() < 1) return std::nullopt;
  auto output = platform::PixelBuffer::create(platform::kCVPixelFormatType_32BGRA, frame->width(), frame->height());
  if (!output) return std::nullopt;
  // Rendered in the working space itself, so the LUT's output values are
  // written without conversion.
  auto region = image->cropped(0, 0, frame->width(), frame->height());
  if (!region || region->width() != frame->width() || region->height() != frame->height()) return std::nullopt;
  const bool rendered =
      images_ ? images_->renderToPixelBuffer(*region, **output, NativeGrading::extendedLinearSRGB()).has_value()
              : platform::image::CpuImageRenderer::renderToPixelBuffer(*region, **output,
                                                                       NativeGrading::extendedLinearSRGB());
  if (!rendered) return std::nullopt;
  tagRec709(**output, false);
  return std::move(*output);
}

void NativePlaybackOutputGrader::tagRec709(platform::PixelBuffer& buffer, bool includeMatrix) {
  auto& attachments = buffer.attachments();
  attachments.set(platform::kCVImageBufferColorPrimariesKey,
                  std::string(platform::kCVImageBufferColorPrimaries_ITU_R_709_2));
  attachments.set(platform::kCVImageBufferTransferFunctionKey,
                  std::string(platform::kCVImageBufferTransferFunction_ITU_R_709_2));
  if (includeMatrix) {
    attachments.set(platform::kCVImageBufferYCbCrMatrixKey,
                    std::string(platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2));
  }
}

}  // namespace qel::media
