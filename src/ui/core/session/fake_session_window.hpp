// A scriptable session window for tests: rectangles, limits, flags and
// buttons are plain fields; the test posts the window's events and drives
// resize proposals, zoom and full screen through the installed delegate.
#pragma once

#include <array>
#include <optional>

#include "ui/core/session/session_window_port.hpp"

namespace qel::ui {

class FakeSessionWindow final : public SessionWindowPort {
 public:
  // A frame of `frame` on a screen whose visible frame is `screen` (none: no
  // screen of its own). The title bar takes `titleBarHeight` off the top of
  // the frame (0 for a frameless window).
  FakeSessionWindow(WindowRect frame, std::optional<WindowRect> screen, double titleBarHeight = 0);

  WindowRect frame() const override { return frame_; }
  WindowRect contentRectForFrame(WindowRect frame) const override;
  WindowRect frameRectForContent(WindowRect content) const override;
  void setFrame(WindowRect frame) override;

  std::optional<WindowRect> screenVisibleFrame() const override { return screen_; }
  std::optional<WindowRect> primaryScreenVisibleFrame() const override { return primaryScreen_; }

  WindowSize contentMinSize() const override { return minSize_; }
  WindowSize contentMaxSize() const override { return maxSize_; }
  void setContentMinSize(WindowSize size) override { minSize_ = size; }
  void setContentMaxSize(WindowSize size) override { maxSize_ = size; }

  std::uint32_t collectionBehavior() const override { return behavior_; }
  void setCollectionBehavior(std::uint32_t behavior) override {
    behavior_ = behavior;
    ++behaviorWrites_;
  }

  bool isFullScreenStyle() const override { return fullScreenStyle_; }
  void toggleFullScreen() override { ++fullScreenToggles_; }
  bool inLiveResize() const override { return inLiveResize_; }
  bool isVisible() const override { return visible_; }
  bool pointerOverWindow() const override { return pointerInside_ && !coveredByOther_; }

  bool hasButton(WindowButton button) const override { return buttons_[index(button)].exists; }
  bool buttonHidden(WindowButton button) const override { return buttons_[index(button)].hidden; }
  void setButtonHidden(WindowButton button, bool hidden) override;
  WindowRect buttonFrame(WindowButton button) const override { return buttons_[index(button)].frame; }
  void setButtonOrigin(WindowButton button, double x, double y) override;
  bool canTrackPointer() const override { return canTrack_; }
  void setPointerTracking(bool on) override { tracking_ = on; }

  // Scripting.
  void setScreen(std::optional<WindowRect> screen) { screen_ = screen; }
  void setPrimaryScreen(std::optional<WindowRect> screen) { primaryScreen_ = screen; }
  void setFullScreenStyle(bool on) { fullScreenStyle_ = on; }
  void setInLiveResize(bool on) { inLiveResize_ = on; }
  void setVisible(bool on) { visible_ = on; }
  void setCanTrackPointer(bool on) { canTrack_ = on; }
  void removeButton(WindowButton button) { buttons_[index(button)].exists = false; }
  // Moves the pointer in or out; tells the delegate as tracking would.
  void setPointer(bool inside, bool coveredByOther = false);
  void postEvent(SessionWindowEvent event) { post(event); }
  // A user's resize: asks the delegate, takes its answer, posts did-resize.
  WindowSize proposeFrameSize(WindowSize proposed);
  // The zoom button: true when the window's own zoom ran.
  bool pressZoom();
  void failFullScreen(bool entering);

  bool tracking() const { return tracking_; }
  int frameWrites() const { return frameWrites_; }
  int behaviorWrites() const { return behaviorWrites_; }
  int fullScreenToggles() const { return fullScreenToggles_; }
  int buttonHiddenWrites() const { return buttonHiddenWrites_; }

 private:
  struct Button {
    bool exists = true;
    bool hidden = false;
    WindowRect frame;
  };
  static std::size_t index(WindowButton button) { return static_cast<std::size_t>(button); }

  WindowRect frame_;
  std::optional<WindowRect> screen_;
  std::optional<WindowRect> primaryScreen_;
  double titleBarHeight_;
  WindowSize minSize_{0, 0};
  WindowSize maxSize_{1e9, 1e9};
  std::uint32_t behavior_ = 0;
  bool fullScreenStyle_ = false;
  bool inLiveResize_ = false;
  bool visible_ = true;
  bool canTrack_ = true;
  bool tracking_ = false;
  bool pointerInside_ = false;
  bool coveredByOther_ = false;
  std::array<Button, 3> buttons_;
  int frameWrites_ = 0;
  int behaviorWrites_ = 0;
  int fullScreenToggles_ = 0;
  int buttonHiddenWrites_ = 0;
};

}  // namespace qel::ui
