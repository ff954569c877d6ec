// The settings of GpuVideoRenderer: the preview LUT or filter, the signal
// levels, the viewer's colour profile, following the input's colour
// contract and the HDR output.
#include "media/gpu_video_renderer.hpp"

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "media/gpu_video_renderer_internal.hpp"

namespace qel::media {

namespace p = platform;
namespace gpu = platform::gpu;
using color::TransferFunction;
using core::VTTransferFunction;

// ---- Settings ----

void GpuVideoRenderer::setLUT(std::shared_ptr<const NativePlaybackLUT> lut) {
  std::lock_guard render(renderLock_);
  {
    std::lock_guard buffer(bufferLock_);
    lut_ = std::move(lut);
    lutFilter_ = nullptr;
  }
  record_.renderedColorContract.reset();
  record_.lastRenderedView = 0;
}

void GpuVideoRenderer::setLUTFilter(ImageFilterFunction filter) {
  std::lock_guard render(renderLock_);
  {
    std::lock_guard buffer(bufferLock_);
    lutFilter_ = std::move(filter);
    lut_.reset();
  }
  record_.renderedColorContract.reset();
  record_.lastRenderedView = 0;
}

GpuVideoRenderer::ImageFilterFunction GpuVideoRenderer::lutFilter() const {
  std::lock_guard buffer(bufferLock_);
  return lutFilter_;
}

std::shared_ptr<const NativePlaybackLUT> GpuVideoRenderer::lut() const {
  std::lock_guard buffer(bufferLock_);
  return lut_;
}

void GpuVideoRenderer::setSignalRangeOverride(std::optional<core::SignalRange> range) {
  std::lock_guard render(renderLock_);
  if (range == signalRangeOverride_) return;
  signalRangeOverride_ = range;
  {
    std::lock_guard buffer(bufferLock_);
    ++bufferGeneration_;
  }
  scopeEngine_->resetLightMaximums();
  record_.lastRenderedView = 0;
}

std::optional<core::SignalRange> GpuVideoRenderer::signalRangeOverride() const {
  std::lock_guard render(renderLock_);
  return signalRangeOverride_;
}

void GpuVideoRenderer::setViewerColorProfile(ViewerColorProfile profile) {
  std::lock_guard render(renderLock_);
  if (profile == viewerColorProfile_) return;
  viewerColorProfile_ = profile;
  record_.renderedColorContract.reset();
  record_.lastRenderedView = 0;
}

ViewerColorProfile GpuVideoRenderer::viewerColorProfile() const {
  std::lock_guard render(renderLock_);
  return viewerColorProfile_;
}

void GpuVideoRenderer::setFollowsInputColorContract(bool follows) {
  std::lock_guard render(renderLock_);
  if (follows == followsInputColorContract_) return;
  followsInputColorContract_ = follows;
  record_.renderedColorContract.reset();
  record_.renderedColorLayer = 0;
}

bool GpuVideoRenderer::followsInputColorContract() const {
  std::lock_guard render(renderLock_);
  return followsInputColorContract_;
}

void GpuVideoRenderer::configureHDR(TransferFunction transfer, p::PresentationLayer& layer,
                                    const color::HDRMetadata& hdrMetadata) {
  std::lock_guard render(renderLock_);
  configureHDRLocked(transfer, layer, hdrMetadata);
}

void GpuVideoRenderer::configureHDRLocked(TransferFunction transfer, p::PresentationLayer& layer,
                                          const color::HDRMetadata& hdrMetadata) {
  auto& r = record_;
  const RenderRecord::HDRRequest request{transfer, hdrMetadata, layer.identity(), hdrDisplayManager_->edrHeadroom()};
  if (r.configuredHDRRequest == request) return;
  r.configuredHDRRequest = request;
  r.renderedColorContract.reset();
  const bool wasHDROutput = r.isHDROutput;
  const bool hadPresentationTransfer = r.presentationTransferID.has_value();
  r.presentationTransferID.reset();
  r.configuredHDRMetadata = hdrMetadata;
  const bool hdrTransfer = transfer == TransferFunction::pq || transfer == TransferFunction::hlg;
  r.configuredHDRTransfer = transfer == TransferFunction::pq    ? std::optional{VTTransferFunction::pq}
                            : transfer == TransferFunction::hlg ? std::optional{VTTransferFunction::hlg}
                                                                : std::nullopt;
  r.isHDROutput = hdrTransfer && hdrDisplayManager_->isEDRActive();
  r.currentTransfer = r.isHDROutput || !hdrTransfer ? transfer : TransferFunction::srgb;
  hdrDisplayManager_->configure(layer, r.currentTransfer, hdrMetadata, std::nullopt);
  if (r.isHDROutput != wasHDROutput || hadPresentationTransfer) {
    r.intermediateWidth = 0;
    r.intermediateHeight = 0;
    r.logTransferOnce = true;
    logger_->info("HDR output: {}, transfer: {}, headroom: {}", rendererBool(r.isHDROutput),
                  rendererTransferRaw(transfer), hdrDisplayManager_->edrHeadroom());
  }
}

bool GpuVideoRenderer::configureHDR(std::optional<std::string_view> transferName, p::PresentationLayer& layer) {
  const auto transfer = GpuVideoRenderParams::transferFunctionNamed(transferName);
  configureHDR(transfer, layer, color::HDRMetadata{});
  return transfer == TransferFunction::pq || transfer == TransferFunction::hlg;
}

bool GpuVideoRenderer::managesDrawablePixelFormat() const {
  std::lock_guard render(renderLock_);
  return followsInputColorContract_ || record_.presentationTransferID.has_value();
}

}  // namespace qel::media
