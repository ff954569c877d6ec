// What the video view asks of the renderer: its command queue (the view
// port's textures are made there), a draw into the port, the start and stop
// of arrival presentation on the port, whether it manages the drawable's
// pixel format, and the screen headroom handed to its HDR display manager.
// An interface, so the view's rules can be tested without a GPU.
//
// Threads: render() runs on the frame clock's loop or, during a live
// resize, on the GUI thread; the rest on the GUI thread.
#pragma once

#include <memory>

#include "media/video_view_port.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"

namespace qel::media {
class GpuVideoRenderer;
}

namespace qel::ui {

class VideoViewRenderer {
 public:
  virtual ~VideoViewRenderer() = default;
  virtual std::shared_ptr<platform::gpu::GpuCommandQueue> commandQueue() const = 0;
  virtual void render(media::VideoViewPort& port) = 0;
  virtual void beginArrivalPresentation(const std::shared_ptr<media::VideoViewPort>& port) = 0;
  virtual void endArrivalPresentation(const std::shared_ptr<media::VideoViewPort>& port) = 0;
  virtual bool managesDrawablePixelFormat() const = 0;
  virtual void setHeadroom(float headroom) = 0;
};

// The player's renderer behind that interface; none for none.
std::shared_ptr<VideoViewRenderer> videoViewRenderer(std::shared_ptr<media::GpuVideoRenderer> renderer);

}  // namespace qel::ui
