// The renderer's place in end-to-end tests that only watch the pictures
// handed over: every other call does nothing, and a test overrides the ones
// it watches.
#pragma once

#include "app/base/player_renderer.hpp"

namespace qel::app::test {

class FrameSinkRenderer : public PlayerRenderer {
 public:
  void setFollowsInputColorContract(bool) override {}
  void setSignalRangeOverride(std::optional<core::SignalRange>) override {}
  void setViewerColorProfile(media::ViewerColorProfile) override {}
  void configureHDR(color::TransferFunction, platform::PresentationLayer&,
                    const std::optional<color::HDRMetadata>&) override {}
  void setLUT(std::shared_ptr<const media::NativePlaybackLUT>) override {}
  void resetPresentation(bool) override {}
  void setScopeSettings(const color::VideoScopeSettings&) override {}
  void resetScopeLightMaximums() override {}
  void resetScopeState() override {}
  void setScopeStreamPrimaries(std::optional<core::VTColorPrimaries>) override {}
  void setOnScopeFrame(std::function<void(const color::VideoScopeFrame&)>) override {}
  void setOnScopePixelFormat(std::function<void(platform::FourCharCode)>) override {}
  asio::awaitable<ReviewCaptureResult> captureReviewFrame() override {
    co_return std::unexpected(reviewCaptureErrorCode(media::ReviewCaptureError::unavailable));
  }
};

}  // namespace qel::app::test
