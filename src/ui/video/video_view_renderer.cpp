/*
 * Adapts media::GpuVideoRenderer to the interface the video view draws through. Each call is
 * forwarded unchanged on the caller's thread, with no state or locking added.
 */
#include "ui/video/video_view_renderer.hpp"

#include "media/gpu_video_renderer.hpp"

namespace qel::ui {

namespace {

class GpuVideoViewRenderer final : public VideoViewRenderer {
 public:
  // `renderer` must not be null, because the methods dereference it unchecked; videoViewRenderer()
  // ensures that.
  explicit GpuVideoViewRenderer(std::shared_ptr<media::GpuVideoRenderer> renderer) : renderer_(std::move(renderer)) {}

  std::shared_ptr<platform::gpu::GpuCommandQueue> commandQueue() const override { return renderer_->commandQueue(); }
  void render(media::VideoViewPort& port) override { renderer_->render(port); }
  void beginArrivalPresentation(const std::shared_ptr<media::VideoViewPort>& port) override {
    renderer_->beginArrivalPresentation(port);
  }
  void endArrivalPresentation(const std::shared_ptr<media::VideoViewPort>& port) override {
    renderer_->endArrivalPresentation(port);
  }
  bool managesDrawablePixelFormat() const override { return renderer_->managesDrawablePixelFormat(); }
  void setHeadroom(float headroom) override { renderer_->hdrDisplayManager().setHeadroom(headroom); }

 private:
  const std::shared_ptr<media::GpuVideoRenderer> renderer_;
};

}  // namespace

std::shared_ptr<VideoViewRenderer> videoViewRenderer(std::shared_ptr<media::GpuVideoRenderer> renderer) {
  // Null stays null instead of being wrapped, so a caller's test of the interface pointer also
  // tells whether there is a renderer behind it.
  if (!renderer) return nullptr;
  return std::make_shared<GpuVideoViewRenderer>(std::move(renderer));
}

}  // namespace qel::ui
