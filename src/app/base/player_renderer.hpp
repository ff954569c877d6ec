// The on-screen renderer as the view model reaches it: only these calls,
// with the presentation calls of media::PresentationTarget.
// GpuPlayerRenderer adapts media::GpuVideoRenderer; tests implement it with
// a frame sink. The view model holds none when no renderer could be made
// (no EGL device), and then skips every renderer call.
//
// Threads: the settings and the scope hooks are safe from any thread (the
// renderer serialises them with its own locks); captureReviewFrame is
// awaited on the main loop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/awaitable.hpp>

#include "color/color_configuration.hpp"
#include "color/scopes/video_scope_frame.hpp"
#include "color/scopes/video_scope_settings.hpp"
#include "core/captured_session_review_frame.hpp"
#include "core/codec_vocabulary.hpp"
#include "media/native_playback_lut.hpp"
#include "media/presentation_target.hpp"
#include "media/review_capture_error.hpp"
#include "media/viewer_color_profile.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/presentation_layer.hpp"

namespace qel::media {
class GpuVideoRenderer;
}

namespace qel::app {

using ReviewCaptureResult = std::expected<core::CapturedSessionReviewFrame, std::error_code>;

// A review capture error as the error code captures fail with.
std::error_code reviewCaptureErrorCode(media::ReviewCaptureError error);

class PlayerRenderer : public media::PresentationTarget {
 public:
  ~PlayerRenderer() override = default;

  // Colour settings.
  virtual void setFollowsInputColorContract(bool follows) = 0;
  virtual void setSignalRangeOverride(std::optional<core::SignalRange> range) = 0;
  virtual void setViewerColorProfile(media::ViewerColorProfile profile) = 0;
  virtual void configureHDR(color::TransferFunction transfer, platform::PresentationLayer& layer,
                            const std::optional<color::HDRMetadata>& hdrMetadata) = 0;
  virtual void setLUT(std::shared_ptr<const media::NativePlaybackLUT> lut) = 0;

  // Scopes.
  virtual void setScopeSettings(const color::VideoScopeSettings& settings) = 0;
  virtual void resetScopeLightMaximums() = 0;
  virtual void resetScopeState() = 0;
  virtual void setScopeStreamPrimaries(std::optional<core::VTColorPrimaries> primaries) = 0;
  virtual void setOnScopeFrame(std::function<void(const color::VideoScopeFrame&)> handler) = 0;
  virtual void setOnScopePixelFormat(std::function<void(platform::FourCharCode)> handler) = 0;

  // The next presented picture as a review still (main loop).
  virtual asio::awaitable<ReviewCaptureResult> captureReviewFrame() = 0;

  // What a video surface draws the pictures with; none when this renderer
  // shows nothing on a screen (the tests' frame sinks).
  virtual std::shared_ptr<media::GpuVideoRenderer> videoViewSource() const { return nullptr; }
  // What the presenter hands the programme's pictures to: the media
  // module's own target where there is one, so a picture reaches the screen
  // without passing through this adapter; none: this object.
  virtual std::shared_ptr<media::PresentationTarget> presentationTarget() const { return nullptr; }
};

}  // namespace qel::app
