#include "app/gpu_player_renderer.hpp"

#include <string>

namespace qel::app {
namespace {

class ReviewCaptureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qel.app.review-capture"; }
  std::string message(int value) const override {
    return std::string(media::description(static_cast<media::ReviewCaptureError>(value)));
  }
};

}  // namespace

std::error_code reviewCaptureErrorCode(media::ReviewCaptureError error) {
  static const ReviewCaptureCategory category;
  return {static_cast<int>(error), category};
}

GpuPlayerRenderer::GpuPlayerRenderer(std::shared_ptr<media::GpuVideoRenderer> renderer)
    : renderer_(std::move(renderer)) {}

GpuPlayerRenderer::~GpuPlayerRenderer() {
  if (renderer_) renderer_->waitForPipelines();
}

std::shared_ptr<GpuPlayerRenderer> GpuPlayerRenderer::create() {
  auto renderer = media::GpuVideoRenderer::create(media::GpuVideoRenderer::Options{
      .measuresPresentationCadence = true, .downscaleFilter = media::DownscaleFilter::bilinear});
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
void GpuPlayerRenderer::setLUT(std::shared_ptr<const media::NativePlaybackLUT> lut) { renderer_->setLUT(std::move(lut)); }

// The renderer's frame hand-over and presented total arrive with the
// display work; until then a submitted frame is dropped and none counts.
void GpuPlayerRenderer::submit(std::shared_ptr<platform::PixelBuffer>) {}
void GpuPlayerRenderer::resetPresentation(bool) { renderer_->resetPresentation(); }
std::uint64_t GpuPlayerRenderer::presentedFrameTotal() const { return 0; }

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

// Review stills come with the renderer's capture request; until then there
// is nothing to capture.
asio::awaitable<ReviewCaptureResult> GpuPlayerRenderer::captureReviewFrame() {
  co_return std::unexpected(reviewCaptureErrorCode(media::ReviewCaptureError::unavailable));
}

}  // namespace qel::app
