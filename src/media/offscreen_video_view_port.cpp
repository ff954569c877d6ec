#include "media/offscreen_video_view_port.hpp"

#include "media/host_time.hpp"
#include "platform/gpu/gpu_texture_format.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::media {

namespace p = platform;
namespace gpu = platform::gpu;

// GL keeps the channels in RGBA order; BGRA is only a byte order for a
// read-back, which no drawable path does. A plain UNORM texture, not an sRGB
// one: the renderer writes encoded values.
gpu::GpuTextureFormat drawableTextureFormat(p::PresentationPixelFormat format) {
  switch (format) {
    case p::PresentationPixelFormat::bgr10a2Unorm: return gpu::GpuTextureFormat::rgb10a2;
    case p::PresentationPixelFormat::rgba16Float: return gpu::GpuTextureFormat::rgba16f;
    case p::PresentationPixelFormat::bgra8Unorm: break;
  }
  return gpu::GpuTextureFormat::rgba8;
}

class OffscreenVideoDrawable final : public OncePresentedDrawable {
 public:
  OffscreenVideoDrawable(OffscreenVideoViewPort& port, std::shared_ptr<gpu::GpuTexture> texture,
                         p::PresentationPixelFormat format)
      : OncePresentedDrawable(std::move(texture), format), port_(port) {}

 private:
  void presented(std::optional<double> requested, std::vector<PresentedHandler> handlers) override {
    port_.presented(texture());
    const double time = port_.presentedTime(requested);
    for (auto& handler : handlers) handler(time);
  }

  OffscreenVideoViewPort& port_;
};

OffscreenVideoViewPort::OffscreenVideoViewPort(std::shared_ptr<gpu::GpuCommandQueue> queue, DrawableSize size,
                                               std::optional<p::ScreenDynamicRange> screen)
    : queue_(std::move(queue)), size_(size), layer_(screen) {}

DrawableSize OffscreenVideoViewPort::drawableSize() const { return size_; }

void OffscreenVideoViewPort::setDrawableSize(DrawableSize size) { size_ = size; }

std::shared_ptr<VideoDrawable> OffscreenVideoViewPort::nextDrawable() {
  if (size_.width < 1 || size_.height < 1) return nullptr;
  const auto format = colorPixelFormat();
  const auto width = static_cast<std::uint32_t>(size_.width);
  const auto height = static_cast<std::uint32_t>(size_.height);
  auto made = queue_->sync([&]() -> std::expected<gpu::GpuTexture, gpu::GpuError> {
    return gpu::GpuTexture::create(drawableTextureFormat(format), width, height);
  });
  if (!made) return nullptr;
  // GL names go with their context: the texture is freed on the queue's
  // context thread whoever drops it last.
  std::shared_ptr<gpu::GpuTexture> texture(new gpu::GpuTexture(std::move(*made)), [queue = queue_](gpu::GpuTexture* t) {
    queue->releaseOnContext(std::shared_ptr<const void>(t));
  });
  return std::make_shared<OffscreenVideoDrawable>(*this, std::move(texture), format);
}

void OffscreenVideoViewPort::setPresentedTimeSource(PresentedTimeSource source) {
  std::lock_guard lock(mutex_);
  timeSource_ = std::move(source);
}

std::shared_ptr<gpu::GpuTexture> OffscreenVideoViewPort::lastPresentedTexture() const {
  std::lock_guard lock(mutex_);
  return lastPresented_;
}

std::uint64_t OffscreenVideoViewPort::presentedCount() const {
  std::lock_guard lock(mutex_);
  return presentedCount_;
}

void OffscreenVideoViewPort::presented(const std::shared_ptr<gpu::GpuTexture>& texture) {
  std::lock_guard lock(mutex_);
  lastPresented_ = texture;
  ++presentedCount_;
}

double OffscreenVideoViewPort::presentedTime(std::optional<double> requested) const {
  PresentedTimeSource source;
  {
    std::lock_guard lock(mutex_);
    source = timeSource_;
  }
  if (source) return source(requested);
  return requested.value_or(hostSecondsNow(p::SystemClocks::instance()));
}

}  // namespace qel::media
