// PlayerRenderer over the GL video renderer of the media module.
//
// Threads: as PlayerRenderer; the renderer does its own locking.
#pragma once

#include <memory>

#include "app/base/player_renderer.hpp"
#include "media/gpu_video_presentation_target.hpp"
#include "media/gpu_video_renderer.hpp"

namespace qel::app {

class GpuPlayerRenderer final : public PlayerRenderer {
 public:
  explicit GpuPlayerRenderer(std::shared_ptr<media::GpuVideoRenderer> renderer);
  ~GpuPlayerRenderer() override;

  // The player's renderer: presentation-cadence measurement on, bilinear
  // downscale, whatever `options` say of those two. A program with a window
  // passes the window toolkit's share context (`shareWith`), its main loop
  // and the main screen's provider, so the renderer's contexts share one
  // group with the video view; headless programs and tests pass none. None
  // when no GL context can be made (no EGL device).
  static std::shared_ptr<GpuPlayerRenderer> create(media::GpuVideoRenderer::Options options = {});

  const std::shared_ptr<media::GpuVideoRenderer>& renderer() const { return renderer_; }

  void setFollowsInputColorContract(bool follows) override;
  void setSignalRangeOverride(std::optional<core::SignalRange> range) override;
  void setViewerColorProfile(media::ViewerColorProfile profile) override;
  void configureHDR(color::TransferFunction transfer, platform::PresentationLayer& layer,
                    const std::optional<color::HDRMetadata>& hdrMetadata) override;
  void setLUT(std::shared_ptr<const media::NativePlaybackLUT> lut) override;

  // The display tick's hand-over, as the presenter makes it.
  void submit(std::shared_ptr<platform::PixelBuffer> buffer) override;
  void resetPresentation(bool keepingStatistics) override;
  std::uint64_t presentedFrameTotal() const override;

  void setScopeSettings(const color::VideoScopeSettings& settings) override;
  void resetScopeLightMaximums() override;
  void resetScopeState() override;
  void setScopeStreamPrimaries(std::optional<core::VTColorPrimaries> primaries) override;
  void setOnScopeFrame(std::function<void(const color::VideoScopeFrame&)> handler) override;
  void setOnScopePixelFormat(std::function<void(platform::FourCharCode)> handler) override;

  asio::awaitable<ReviewCaptureResult> captureReviewFrame() override;
  std::shared_ptr<media::GpuVideoRenderer> videoViewSource() const override { return renderer_; }
  std::shared_ptr<media::PresentationTarget> presentationTarget() const override { return target_; }

 private:
  std::shared_ptr<media::GpuVideoRenderer> renderer_;
  std::shared_ptr<media::GpuVideoPresentationTarget> target_;
};

}  // namespace qel::app
