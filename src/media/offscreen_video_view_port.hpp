// A view port without a screen: drawables are textures of the renderer's
// share group, made on its command queue's context, and presenting one
// records it as the port's last presented picture. The presented time comes
// from a hook (tests) or the clock's host seconds.
//
// Threads: used from one thread at a time, like an on-screen view; presented
// handlers run on the presenting thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "media/video_view_port.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"

namespace qel::media {

class OffscreenVideoViewPort final : public VideoViewPort {
 public:
  using PresentedTimeSource = std::function<double(std::optional<double> requestedHostTime)>;

  // `queue` is the renderer's command queue; textures are made and freed on
  // its context thread.
  OffscreenVideoViewPort(std::shared_ptr<platform::gpu::GpuCommandQueue> queue, DrawableSize size,
                         std::optional<platform::ScreenDynamicRange> screen = platform::ScreenDynamicRange{});

  DrawableSize drawableSize() const override;
  void setDrawableSize(DrawableSize size);
  platform::PresentationPixelFormat colorPixelFormat() const override { return layer_.pixelFormat(); }
  void setColorPixelFormat(platform::PresentationPixelFormat format) override { layer_.setPixelFormat(format); }
  std::optional<platform::ColorSpace> colorSpace() const override { return colorSpace_; }
  void setColorSpace(std::optional<platform::ColorSpace> space) override { colorSpace_ = std::move(space); }
  platform::PresentationLayer& layer() override { return layer_; }
  platform::MemoryPresentationLayer& memoryLayer() { return layer_; }
  bool framebufferOnly() const override { return framebufferOnly_; }
  void setFramebufferOnly(bool only) override { framebufferOnly_ = only; }
  bool presentsWithTransaction() const override { return presentsWithTransaction_; }
  void setPresentsWithTransaction(bool transaction) { presentsWithTransaction_ = transaction; }
  int maximumDrawableCount() const override { return maximumDrawableCount_; }
  void setMaximumDrawableCount(int count) { maximumDrawableCount_ = count; }
  std::optional<platform::ColorSpace> screenColorSpace() const override { return screenColorSpace_; }
  void setScreenColorSpace(std::optional<platform::ColorSpace> space) { screenColorSpace_ = std::move(space); }
  std::shared_ptr<VideoDrawable> nextDrawable() override;

  // Test hook: the time each present reports (default: the requested host
  // time, else host seconds now).
  void setPresentedTimeSource(PresentedTimeSource source);
  // The texture of the drawable presented last, and how many were.
  std::shared_ptr<platform::gpu::GpuTexture> lastPresentedTexture() const;
  std::uint64_t presentedCount() const;

 private:
  friend class OffscreenVideoDrawable;
  void presented(const std::shared_ptr<platform::gpu::GpuTexture>& texture);
  double presentedTime(std::optional<double> requested) const;

  const std::shared_ptr<platform::gpu::GpuCommandQueue> queue_;
  DrawableSize size_;
  platform::MemoryPresentationLayer layer_;
  std::optional<platform::ColorSpace> colorSpace_;
  std::optional<platform::ColorSpace> screenColorSpace_;
  bool framebufferOnly_ = false;
  bool presentsWithTransaction_ = false;
  int maximumDrawableCount_ = 3;
  mutable std::mutex mutex_;
  PresentedTimeSource timeSource_;                            // guarded by mutex_
  std::shared_ptr<platform::gpu::GpuTexture> lastPresented_;  // guarded by mutex_
  std::uint64_t presentedCount_ = 0;                          // guarded by mutex_
};

}  // namespace qel::media
