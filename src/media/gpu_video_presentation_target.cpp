#include "media/gpu_video_presentation_target.hpp"

#include <utility>

#include "media/gpu_video_renderer.hpp"

namespace qel::media {

GpuVideoPresentationTarget::GpuVideoPresentationTarget(std::shared_ptr<GpuVideoRenderer> renderer)
    : renderer_(std::move(renderer)) {}

void GpuVideoPresentationTarget::submit(std::shared_ptr<platform::PixelBuffer> buffer) {
  renderer_->submit(std::move(buffer));
}

void GpuVideoPresentationTarget::resetPresentation(bool keepingStatistics) {
  renderer_->resetPresentation(keepingStatistics);
}

std::uint64_t GpuVideoPresentationTarget::presentedFrameTotal() const { return renderer_->presentedFrameTotal(); }

}  // namespace qel::media
