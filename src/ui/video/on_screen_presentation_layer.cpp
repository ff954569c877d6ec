/*
 * Keeps the presentation settings behind mutex_: every getter and setter takes the lock, passes
 * the call on to settings_ and lets go. Getters return values, so no reference to guarded state
 * leaves the lock. Each call locks on its own, so a reader that asks for the colour space and then
 * the pixel format may see one from before a change and one from after it.
 */
#include "ui/video/on_screen_presentation_layer.hpp"

#include <mutex>

namespace qel::ui {

namespace p = platform;

std::optional<p::ColorSpace> OnScreenPresentationLayer::colorSpace() const {
  std::lock_guard lock(mutex_);
  return settings_.colorSpace();
}

void OnScreenPresentationLayer::setColorSpace(std::optional<p::ColorSpace> colorSpace) {
  std::lock_guard lock(mutex_);
  settings_.setColorSpace(std::move(colorSpace));
}

p::PresentationPixelFormat OnScreenPresentationLayer::pixelFormat() const {
  std::lock_guard lock(mutex_);
  return settings_.pixelFormat();
}

void OnScreenPresentationLayer::setPixelFormat(p::PresentationPixelFormat pixelFormat) {
  std::lock_guard lock(mutex_);
  settings_.setPixelFormat(pixelFormat);
}

bool OnScreenPresentationLayer::wantsExtendedDynamicRangeContent() const {
  std::lock_guard lock(mutex_);
  return settings_.wantsExtendedDynamicRangeContent();
}

void OnScreenPresentationLayer::setWantsExtendedDynamicRangeContent(bool wants) {
  std::lock_guard lock(mutex_);
  settings_.setWantsExtendedDynamicRangeContent(wants);
}

std::optional<p::PresentationHDRMetadata> OnScreenPresentationLayer::edrMetadata() const {
  std::lock_guard lock(mutex_);
  return settings_.edrMetadata();
}

void OnScreenPresentationLayer::setEDRMetadata(std::optional<p::PresentationHDRMetadata> metadata) {
  std::lock_guard lock(mutex_);
  settings_.setEDRMetadata(metadata);
}

std::optional<p::ScreenDynamicRange> OnScreenPresentationLayer::screen() const {
  std::lock_guard lock(mutex_);
  return settings_.screen();
}

// Declared without override, so the port hands out the concrete type through onScreenLayer() for
// its owner to call this.
void OnScreenPresentationLayer::setScreen(std::optional<p::ScreenDynamicRange> screen) {
  std::lock_guard lock(mutex_);
  settings_.setScreen(screen);
}

}  // namespace qel::ui
