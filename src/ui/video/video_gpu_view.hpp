// The player's video view as the window content hosts it: a value with the
// view's options (VideoGpuView), the widget it makes
// (PresentationAwareGpuView) and a Coordinator that hands every draw to the
// renderer, follows the screen the window is on, runs the owner's layer
// configuration once per change and classifies how the picture is really
// presented (SDR, extended range, or HDR tone-mapped to SDR).
//
// How the platform's facilities map here: the drawable pool is the view
// port's ring of textures in the renderer's share group (2 drawables with
// arrival presentation, 3 without); display sync is the surface's swap
// interval; the layer's pixel format, colour space and extended-range flag
// live on the port's presentation layer; a screen's display number is
// displayIdOf(QScreen); screen-change and becoming-key notifications are
// QWindow::screenChanged and the window's activation; the backing scale is
// the device pixel ratio; a live resize is a run of resizes ending 200 ms
// after the last.
//
// Queued steps (the layer configuration after creation, classifications)
// hold the widget by QPointer, not strongly: its parent may delete it in
// the meantime, and then they do nothing.
//
// Threads: the GUI thread, except Coordinator::draw(), which runs on the
// frame clock's loop (or the GUI thread during a live resize).
#pragma once

#include <QtCore/QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/display/display_tick_source.hpp"
#include "platform/display/frame_swap_clock.hpp"
#include "ui/core/video/video_dynamic_range_presentation_state.hpp"
#include "ui/core/video/video_pixel_format_hint.hpp"
#include "ui/core/video/video_view_coordination.hpp"
#include "ui/video/presentation_aware_gpu_view.hpp"
#include "ui/video/video_view_renderer.hpp"

class QWidget;

namespace qel::ui {

struct VideoGpuView {
  using PresentationViewChange = std::function<void(PresentationAwareGpuView& view, bool inWindow)>;
  using LayerReady = std::function<void(platform::PresentationLayer& layer)>;
  using DynamicRangeChange = std::function<void(VideoDynamicRangePresentationState state)>;
  using DisplayChange = std::function<void(std::uint32_t displayNumber)>;

  class Coordinator;

  std::shared_ptr<VideoViewRenderer> renderer;
  bool continuousRedraw = true;
  bool hdrEnabled = false;
  // `hdr` whenever hdrEnabled is set.
  VideoPixelFormatHint pixelFormatHint = VideoPixelFormatHint::sdr8Bit;
  bool presentsOnArrival = false;
  bool vsyncDisabled = false;
  PresentationViewChange onPresentationViewChange;
  std::optional<std::string> layerConfigurationKey;
  LayerReady onLayerReady;
  DynamicRangeChange onDynamicRangePresentationChange;
  DisplayChange onDisplayChange;

  VideoGpuView(std::shared_ptr<VideoViewRenderer> renderer, bool continuousRedraw, bool hdrEnabled,
               VideoPixelFormatHint pixelFormatHint, bool presentsOnArrival, bool vsyncDisabled,
               PresentationViewChange onPresentationViewChange, std::optional<std::string> layerConfigurationKey,
               LayerReady onLayerReady, DynamicRangeChange onDynamicRangePresentationChange,
               DisplayChange onDisplayChange);

  std::shared_ptr<Coordinator> makeCoordinator() const;
  // The widget, configured, under `parent`; the layer configuration follows
  // on the next GUI turn and a second classification 0.25 s later.
  PresentationAwareGpuView* makeView(const std::shared_ptr<Coordinator>& coordinator, QWidget* parent) const;
  // Applies this value to an existing view (see the rules in the .cpp).
  void updateView(PresentationAwareGpuView& view, Coordinator& coordinator) const;
  // Reports the view out of window, clears its environment callback and
  // ends arrival presentation into it.
  static void dismantleView(PresentationAwareGpuView& view, Coordinator& coordinator);
};

class VideoGpuView::Coordinator : public std::enable_shared_from_this<VideoGpuView::Coordinator> {
 public:
  explicit Coordinator(std::shared_ptr<VideoViewRenderer> renderer);

  void applyLayerConfiguration(platform::PresentationLayer& layer, bool force);
  void followDisplay(PresentationAwareGpuView& view, bool force);
  void classifyDynamicRange(PresentationAwareGpuView& view);
  void setPresentationState(VideoDynamicRangePresentationState state);
  void drawableSizeWillChange(PresentationAwareGpuView& view);
  // One draw into the view's port; every 30th queues a classification on
  // the GUI thread.
  void draw();

  // Drives the view from `clock`: the view's swaps are reported to it (for
  // the display followed), and a continuous view draws on its loop after
  // each refresh's ticks. Detaches from an earlier clock; none detaches.
  void attachFrameClock(std::shared_ptr<platform::FrameSwapClock> clock, PresentationAwareGpuView& view);
  ~Coordinator();

  const std::shared_ptr<VideoViewRenderer>& renderer() const { return renderer_; }
  std::optional<platform::DisplayId> followedDisplay() const { return followedDisplayID_; }
  std::optional<VideoDynamicRangePresentationState> lastState() const { return reporter_.lastState(); }
  std::uint64_t drawCount() const { return drawCounter_.count(); }
  // How many classifications ran (tests).
  int classificationCount() const { return classifications_; }

 private:
  friend struct VideoGpuView;

  const std::shared_ptr<VideoViewRenderer> renderer_;
  VideoGpuView::PresentationViewChange onPresentationViewChange_;
  QPointer<PresentationAwareGpuView> view_;
  // The drawing loop reads the port through this, not through the widget.
  std::shared_ptr<OnScreenVideoViewPort> port_;
  bool hdrEnabled_ = false;
  VideoDynamicRangeReporter reporter_;
  VideoDrawCounter drawCounter_;
  VideoLayerConfigurationRecord layerConfiguration_;
  VideoGpuView::DisplayChange onDisplayChange_;
  std::optional<platform::DisplayId> followedDisplayID_;
  int classifications_ = 0;
  std::shared_ptr<platform::FrameSwapClock> frameClock_;
  std::optional<platform::FrameSwapClock::DrawId> frameClockDraw_;
};

}  // namespace qel::ui
