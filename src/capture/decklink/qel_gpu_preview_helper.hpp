// The DeckLink input's on-screen preview, drawn with GL on the caller's
// context. Frames come from the card (the helper's callback, installed on
// the input by the bridge) or from the application (setFrame); the current
// one is turned into RGBA on the CPU when it arrives, and
// renderToTexture() records, into the caller's command buffer, a draw that
// clears the texture to opaque black and then shows that frame.
//
// After cleanup() (or once released) every call only logs.
//
// Threads: frames from the card arrive on its capture thread and the
// delegate hears of them on the main loop; setFrame() tells the delegate on
// the calling thread; renderToTexture() from the render thread. The state
// sits behind one small lock, never held while calling out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/decklink/qel_gpu_preview_image.hpp"
#include "capture/decklink/qel_video_frame.hpp"
#include "platform/decklink/input_port.hpp"

namespace qel::platform {
class RunLoop;
}
namespace qel::platform::gpu {
class GpuCommandBuffer;
class GpuCommandQueue;
class GpuTexture;
}  // namespace qel::platform::gpu

namespace qel::capture {

class QELGpuPreviewHelper;

class QELGpuPreviewDelegate {
 public:
  virtual ~QELGpuPreviewDelegate() = default;
  // `unused` is always 0: there is one preview per helper.
  virtual void gpuPreviewNeedsDisplayUpdate(QELGpuPreviewHelper& helper, std::uint64_t unused) = 0;
};

// The sink the card draws captured frames into.
class QELGpuPreviewCallback final : public platform::decklink::ScreenPreviewSink {
 public:
  using FrameHandler = std::function<void(std::shared_ptr<platform::decklink::VideoFrame>)>;
  explicit QELGpuPreviewCallback(FrameHandler handler) : handler_(std::move(handler)) {}
  platform::decklink::DeckLinkResult DrawFrame(std::shared_ptr<platform::decklink::VideoFrame> frame) noexcept override;

 private:
  FrameHandler handler_;
};

class QELGpuPreviewHelper final : public std::enable_shared_from_this<QELGpuPreviewHelper> {
 public:
  // `mainLoop` (may be null: no notices for the card's frames) must outlive
  // the helper.
  static std::shared_ptr<QELGpuPreviewHelper> create(platform::RunLoop* mainLoop);
  ~QELGpuPreviewHelper();
  QELGpuPreviewHelper(const QELGpuPreviewHelper&) = delete;
  QELGpuPreviewHelper& operator=(const QELGpuPreviewHelper&) = delete;

  // None after cleanup.
  std::shared_ptr<platform::decklink::ScreenPreviewSink> getPreviewCallback() const;
  void updateVideoFrame(const std::shared_ptr<platform::decklink::VideoFrame>& frame);
  void setFrame(const std::shared_ptr<QELVideoFrame>& frame);
  // Records the draw into `commandBuffer` (which the caller commits) on
  // the buffer's queue; the texture must be renderable (rgba8, say).
  bool renderToTexture(const std::shared_ptr<platform::gpu::GpuTexture>& texture,
                       platform::gpu::GpuCommandBuffer* commandBuffer);
  void cleanup();

  std::shared_ptr<QELGpuPreviewDelegate> delegate() const;
  void setDelegate(std::weak_ptr<QELGpuPreviewDelegate> delegate);

  struct GlResources;

 private:
  struct Token {};

 public:
  QELGpuPreviewHelper(Token, platform::RunLoop* mainLoop);

 private:
  bool showFrame(const std::shared_ptr<QELVideoFrame>& frame);

  platform::RunLoop* const mainLoop_;
  mutable std::mutex lock_;
  // Under lock_.
  bool alive_ = true;
  std::shared_ptr<QELGpuPreviewCallback> callbackDelegate_;
  std::shared_ptr<QELVideoFrame> currentFrame_;
  std::shared_ptr<const QELGpuPreviewImage> currentImage_;
  std::weak_ptr<QELGpuPreviewDelegate> delegate_;
  std::shared_ptr<GlResources> gl_;
  std::shared_ptr<platform::gpu::GpuCommandQueue> glQueue_;
};

}  // namespace qel::capture
