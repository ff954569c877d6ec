#include "app/gpu_player_renderer.hpp"

#include <utility>

namespace qel::app {

std::error_code reviewCaptureErrorCode(media::ReviewCaptureError error) { return media::make_error_code(error); }

GpuPlayerRenderer::GpuPlayerRenderer(std::shared_ptr<media::GpuVideoRenderer> renderer)
    : renderer_(std::move(renderer)), target_(std::make_shared<media::GpuVideoPresentationTarget>(renderer_)) {}

GpuPlayerRenderer::~GpuPlayerRenderer() = default;

std::shared_ptr<GpuPlayerRenderer> GpuPlayerRenderer::create(media::GpuVideoRenderer::Options options) {
  options.measuresPresentationCadence = true;
  options.downscaleFilter = media::DownscaleFilter::bilinear;
  auto renderer = media::GpuVideoRenderer::create(std::move(options));
  if (!renderer) return nullptr;
  return std::make_shared<GpuPlayerRenderer>(std::move(renderer));
}

void GpuPlayerRenderer::setFollowsInputColorContract(bool follows) { renderer_->setFollowsInputColorContract(follows); }
void GpuPlayerRenderer::setSignalRangeOverride(std::optional<core::SignalRange> range) {
  renderer_->setSignalRangeOverride(range);
}
void GpuPlayerRenderer::setViewerColorProfile(media::ViewerColorProfile profile) {
  renderer_->setViewerColorProfile(profile);
}
void GpuPlayerRenderer::configureHDR(color::TransferFunction transfer, platform::PresentationLayer& layer,
                                     const std::optional<color::HDRMetadata>& hdrMetadata) {
  // The renderer reads an all-zero record as "no metadata".
  renderer_->configureHDR(transfer, layer, hdrMetadata.value_or(color::HDRMetadata{}));
}
void GpuPlayerRenderer::setLUT(std::shared_ptr<const media::NativePlaybackLUT> lut) {
  renderer_->setLUT(std::move(lut));
}

void GpuPlayerRenderer::submit(std::shared_ptr<platform::PixelBuffer> buffer) { target_->submit(std::move(buffer)); }
void GpuPlayerRenderer::resetPresentation(bool keepingStatistics) { target_->resetPresentation(keepingStatistics); }
std::uint64_t GpuPlayerRenderer::presentedFrameTotal() const { return target_->presentedFrameTotal(); }

void GpuPlayerRenderer::setScopeSettings(const color::VideoScopeSettings& settings) {
  renderer_->setScopeSettings(settings);
}
void GpuPlayerRenderer::resetScopeLightMaximums() { renderer_->resetScopeLightMaximums(); }
void GpuPlayerRenderer::resetScopeState() { renderer_->resetScopeState(); }
void GpuPlayerRenderer::setScopeStreamPrimaries(std::optional<core::VTColorPrimaries> primaries) {
  renderer_->setScopeStreamPrimaries(primaries);
}
void GpuPlayerRenderer::setOnScopeFrame(std::function<void(const color::VideoScopeFrame&)> handler) {
  renderer_->setOnScopeFrame(std::move(handler));
}
void GpuPlayerRenderer::setOnScopePixelFormat(std::function<void(platform::FourCharCode)> handler) {
  renderer_->setOnScopePixelFormat(std::move(handler));
}

asio::awaitable<ReviewCaptureResult> GpuPlayerRenderer::captureReviewFrame() {
  // Held across the wait: the renderer answers a request it still has.
  const auto renderer = renderer_;
  co_return co_await renderer->captureReviewFrame();
}

}  // namespace qel::app
