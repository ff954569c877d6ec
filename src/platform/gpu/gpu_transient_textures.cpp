#include "platform/gpu/gpu_transient_textures.hpp"

#include <algorithm>

namespace qel::platform::gpu {

namespace {
constexpr std::uint32_t kMaxTransientDimension = 16384;
}

GpuTextureLease::GpuTextureLease(Token, std::weak_ptr<GpuTransientTextures> owner, GpuTextureFormat format,
                                 std::uint32_t width, std::uint32_t height)
    : owner_(std::move(owner)), format_(format), width_(width), height_(height) {}

std::expected<GpuTexture*, GpuError> GpuTextureLease::texture() {
  if (texture_) return &*texture_;
  if (auto owner = owner_.lock()) texture_ = owner->take(format_, width_, height_);
  if (!texture_) {
    auto made = GpuTexture::create(format_, width_, height_);
    if (!made) return std::unexpected(made.error());
    texture_ = std::move(*made);
  }
  return &*texture_;
}

std::shared_ptr<GpuTransientTextures> GpuTransientTextures::create(std::size_t maxIdle) {
  return std::make_shared<GpuTransientTextures>(Token{}, maxIdle);
}

std::optional<std::shared_ptr<GpuTextureLease>> GpuTransientTextures::lease(GpuTextureFormat format,
                                                                            std::uint32_t width, std::uint32_t height,
                                                                            GpuCommandBuffer& buffer) {
  if (width == 0 || height == 0 || width > kMaxTransientDimension || height > kMaxTransientDimension) {
    return std::nullopt;
  }
  if (buffer.status() != GpuCommandBufferStatus::notCommitted) return std::nullopt;
  auto lease = std::make_shared<GpuTextureLease>(GpuTextureLease::Token{}, weak_from_this(), format, width, height);
  // The handler runs on the context's thread after the GPU is done with
  // the texture; the lease may still be held elsewhere, but its texture is
  // free for the next frame from here on.
  buffer.addCompletedHandler([lease](const GpuCommandBuffer&) {
    if (!lease->texture_) return;
    auto owner = lease->owner_.lock();
    GpuTexture texture = std::move(*lease->texture_);
    lease->texture_.reset();
    if (owner) owner->giveBack(std::move(texture));
  });
  return lease;
}

std::optional<GpuTexture> GpuTransientTextures::take(GpuTextureFormat format, std::uint32_t width,
                                                     std::uint32_t height) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(idle_.begin(), idle_.end(), [&](const GpuTexture& t) {
    return t.format() == format && t.width() == width && t.height() == height;
  });
  if (found == idle_.end()) return std::nullopt;
  GpuTexture texture = std::move(*found);
  idle_.erase(found);
  return texture;
}

void GpuTransientTextures::giveBack(GpuTexture texture) {
  std::optional<GpuTexture> evicted;
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(texture));
    if (idle_.size() > maxIdle_) {
      evicted = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }
  // Freed outside the lock (a GL call).
}

std::size_t GpuTransientTextures::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void GpuTransientTextures::drain() {
  std::vector<GpuTexture> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
}

}  // namespace qel::platform::gpu
