// The presentation layer of the on-screen video view: the settings the
// renderer and the view's owner configure, under one small lock, since the
// view model, the renderer's threads and the GUI thread all touch them. The
// screen's dynamic range is a value the GUI thread keeps current.
#pragma once

#include <optional>

#include "platform/media/presentation_layer.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "ui/video/video_view_lock_ranks.hpp"

namespace qel::ui {

class OnScreenPresentationLayer final : public platform::PresentationLayer {
 public:
  std::optional<platform::ColorSpace> colorSpace() const override;
  void setColorSpace(std::optional<platform::ColorSpace> colorSpace) override;
  platform::PresentationPixelFormat pixelFormat() const override;
  void setPixelFormat(platform::PresentationPixelFormat pixelFormat) override;
  bool wantsExtendedDynamicRangeContent() const override;
  void setWantsExtendedDynamicRangeContent(bool wants) override;
  std::optional<platform::PresentationHDRMetadata> edrMetadata() const override;
  void setEDRMetadata(std::optional<platform::PresentationHDRMetadata> metadata) override;
  std::optional<platform::ScreenDynamicRange> screen() const override;
  void setScreen(std::optional<platform::ScreenDynamicRange> screen);

 private:
  mutable platform::OrderedMutex mutex_{kOnScreenPresentationLayer, "on-screen presentation layer"};
  platform::MemoryPresentationLayer settings_;  // guarded by mutex_
};

}  // namespace qel::ui
