// The surface the video renderer draws into: a view port with a drawable
// size, a colour pixel format and colour space, a presentation layer, and
// drawables to render into and present.
//
// A drawable's texture lives in the renderer's share group: the renderer
// draws into it on its own context, and an on-screen view port shows it
// from a context sharing that group, never reading it back. The
// off-screen port (offscreen_video_view_port.hpp) serves tests and headless
// runs.
//
// Threads: a view port is driven from the renderer's draw thread; presented
// handlers run on whatever thread the port reports presentation from.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <mutex>

#include "platform/data/object_identity.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/gpu/gpu_texture_format.hpp"
#include "platform/media/color_space.hpp"
#include "platform/media/presentation_layer.hpp"

namespace qel::media {

struct DrawableSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const DrawableSize&, const DrawableSize&) = default;
};

class VideoDrawable {
 public:
  using PresentedHandler = std::function<void(double presentedTime)>;

  virtual ~VideoDrawable() = default;
  // The render target, made in the renderer's share group.
  virtual std::shared_ptr<platform::gpu::GpuTexture> texture() const = 0;
  virtual platform::PresentationPixelFormat pixelFormat() const = 0;
  // Shows the drawable as soon as possible, or at a host time in seconds.
  virtual void present() = 0;
  virtual void presentAt(double hostTime) = 0;
  // Called once the drawable is on screen, with the time it appeared.
  virtual void addPresentedHandler(PresentedHandler handler) = 0;
};

// A drawable presented at most once: the first present() or presentAt()
// hands the handlers added so far to presented(); later calls do nothing.
class OncePresentedDrawable : public VideoDrawable {
 public:
  OncePresentedDrawable(std::shared_ptr<platform::gpu::GpuTexture> texture, platform::PresentationPixelFormat format)
      : texture_(std::move(texture)), format_(format) {}

  std::shared_ptr<platform::gpu::GpuTexture> texture() const final { return texture_; }
  platform::PresentationPixelFormat pixelFormat() const final { return format_; }
  void present() final { finish(std::nullopt); }
  void presentAt(double hostTime) final { finish(hostTime); }
  void addPresentedHandler(PresentedHandler handler) final {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
  }

 protected:
  bool wasPresented() const {
    std::lock_guard lock(mutex_);
    return presented_;
  }
  // Runs once, with no lock held; `target` is presentAt()'s host time.
  virtual void presented(std::optional<double> target, std::vector<PresentedHandler> handlers) = 0;

 private:
  void finish(std::optional<double> target) {
    std::vector<PresentedHandler> handlers;
    {
      std::lock_guard lock(mutex_);
      if (presented_) return;
      presented_ = true;
      handlers.swap(handlers_);
    }
    presented(target, std::move(handlers));
  }

  const std::shared_ptr<platform::gpu::GpuTexture> texture_;
  const platform::PresentationPixelFormat format_;
  mutable std::mutex mutex_;
  std::vector<PresentedHandler> handlers_;  // guarded by mutex_
  bool presented_ = false;                  // guarded by mutex_
};

class VideoViewPort {
 public:
  virtual ~VideoViewPort() = default;
  // Names this view for records that remember it (never an address).
  std::uint64_t identity() const { return identity_.value(); }
  virtual DrawableSize drawableSize() const = 0;
  virtual platform::PresentationPixelFormat colorPixelFormat() const = 0;
  virtual void setColorPixelFormat(platform::PresentationPixelFormat format) = 0;
  virtual std::optional<platform::ColorSpace> colorSpace() const = 0;
  virtual void setColorSpace(std::optional<platform::ColorSpace> space) = 0;
  virtual platform::PresentationLayer& layer() = 0;
  virtual bool framebufferOnly() const = 0;
  // Whether drawables are only rendered into (never read): a review
  // capture needs them readable. Ports that cannot tell ignore it.
  virtual void setFramebufferOnly(bool /*only*/) {}
  virtual bool presentsWithTransaction() const = 0;
  // How many drawables the surface cycles through.
  virtual int maximumDrawableCount() const { return 3; }
  // The screen's own colour space, when the port is on a screen that has one.
  virtual std::optional<platform::ColorSpace> screenColorSpace() const = 0;
  // A drawable of the current size and pixel format; none when none is free
  // or no texture can be made.
  virtual std::shared_ptr<VideoDrawable> nextDrawable() = 0;

 private:
  platform::ObjectIdentity identity_;
};

// The texture format a drawable of the layer's pixel format is made in.
platform::gpu::GpuTextureFormat drawableTextureFormat(platform::PresentationPixelFormat format);

}  // namespace qel::media
