// The GL video renderer as a presenter's target: the display tick's
// hand-over, with no arrival presentation, no target or source times, no
// deferral and no presented handler. The player's presenter hands its
// pictures to this directly, so a picture on its way to the screen passes
// through no adapter of the player's own.
//
// Threads: any; the renderer does its own locking.
#pragma once

#include <cstdint>
#include <memory>

#include "media/presentation_target.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::media {

class GpuVideoRenderer;

class GpuVideoPresentationTarget final : public PresentationTarget {
 public:
  explicit GpuVideoPresentationTarget(std::shared_ptr<GpuVideoRenderer> renderer);

  void submit(std::shared_ptr<platform::PixelBuffer> buffer) override;
  void resetPresentation(bool keepingStatistics) override;
  std::uint64_t presentedFrameTotal() const override;

 private:
  std::shared_ptr<GpuVideoRenderer> renderer_;
};

}  // namespace qel::media
