#include "platform/gpu/gpu_pixel_planes.hpp"

#include <epoxy/gl.h>

#include <cstring>

#include "platform/media/pixel_format.hpp"

namespace qel::platform::gpu {

namespace {

std::unexpected<GpuError> invalidPlane(const char* why) {
  return std::unexpected(GpuError{GpuErrorKind::invalidArgument, why});
}

}  // namespace

std::optional<GpuTextureFormat> planeTextureFormat(FourCharCode pixelFormat, std::size_t plane) {
  const PixelFormatInfo* info = pixelFormatInfo(pixelFormat);
  if (info == nullptr || plane >= static_cast<std::size_t>(info->planeCount)) return std::nullopt;
  if (pixelFormat == kCVPixelFormatType_64RGBAHalf) return GpuTextureFormat::rgba16f;
  if (pixelFormat == kCVPixelFormatType_32BGRA) return GpuTextureFormat::rgba8;
  if (info->isRGB || info->planeCount != 2) return std::nullopt;
  if (info->storage == SampleStorage::uint8) return plane == 0 ? GpuTextureFormat::r8 : GpuTextureFormat::rg8;
  if (info->storage == SampleStorage::high10In16) return plane == 0 ? GpuTextureFormat::r16 : GpuTextureFormat::rg16;
  return std::nullopt;
}

std::expected<GpuTexture, GpuError> uploadPlane(const PixelBuffer& buffer, std::size_t plane) {
  const auto format = planeTextureFormat(buffer.pixelFormat(), plane);
  if (!format) return invalidPlane("the pixel format has no texture form for this plane");
  auto texture = GpuTexture::create(*format, static_cast<std::uint32_t>(buffer.planeWidth(plane)),
                                    static_cast<std::uint32_t>(buffer.planeHeight(plane)));
  if (!texture) return std::unexpected(texture.error());
  if (auto done = texture->upload(buffer.planeBytes(plane), buffer.bytesPerRow(plane)); !done) {
    return std::unexpected(done.error());
  }
  if (buffer.pixelFormat() == kCVPixelFormatType_32BGRA) {
    // Bytes B, G, R, A land in R, G, B, A; the swizzle puts them back.
    const GLint swizzle[4] = {GL_BLUE, GL_GREEN, GL_RED, GL_ALPHA};
    glBindTexture(GL_TEXTURE_2D, texture->name());
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  return std::move(*texture);
}

std::expected<void, GpuError> readTextureInto(const GpuTexture& texture, PixelBuffer& rgha) {
  if (rgha.pixelFormat() != kCVPixelFormatType_64RGBAHalf || texture.format() != GpuTextureFormat::rgba16f) {
    return invalidPlane("read-back needs an RGBA16F texture and an 'RGhA' buffer");
  }
  if (texture.width() != static_cast<std::uint32_t>(rgha.width()) ||
      texture.height() != static_cast<std::uint32_t>(rgha.height())) {
    return invalidPlane("the texture and the buffer differ in size");
  }
  auto bytes = texture.read();
  if (!bytes) return std::unexpected(bytes.error());
  const std::size_t rowBytes = std::size_t{texture.width()} * 8;
  for (int y = 0; y < rgha.height(); ++y) {
    auto row = rgha.row(0, y);
    std::memcpy(row.data(), bytes->data() + static_cast<std::size_t>(y) * rowBytes, rowBytes);
  }
  return {};
}

std::shared_ptr<GpuRenderedPicture> GpuRenderedPicture::create(std::shared_ptr<PixelBuffer> buffer,
                                                               std::shared_ptr<GpuTexture> texture,
                                                               std::shared_ptr<GpuCommandBuffer> producer) {
  return std::make_shared<GpuRenderedPicture>(Token{}, std::move(buffer), std::move(texture), std::move(producer));
}

GpuRenderedPicture::GpuRenderedPicture(Token, std::shared_ptr<PixelBuffer> buffer, std::shared_ptr<GpuTexture> texture,
                                       std::shared_ptr<GpuCommandBuffer> producer)
    : buffer_(std::move(buffer)), texture_(std::move(texture)), producer_(std::move(producer)) {}

GpuRenderedPicture::~GpuRenderedPicture() {
  if (producer_ && texture_) producer_->queue().releaseOnContext(std::move(texture_));
}

bool GpuRenderedPicture::isReadBack() const {
  std::lock_guard lock(mutex_);
  return readBack_;
}

std::expected<std::shared_ptr<PixelBuffer>, GpuError> GpuRenderedPicture::pixels() {
  std::lock_guard lock(mutex_);
  if (readBack_) return buffer_;
  if (producer_->status() == GpuCommandBufferStatus::notCommitted) {
    return invalidPlane("the picture's command buffer was never committed");
  }
  auto& queue = producer_->queue();
  if (!queue.isWorker() && !queue.isContextThread()) {
    return invalidPlane("a calling-thread queue's picture is read back on that thread");
  }
  producer_->waitUntilCompleted();
  if (auto failure = producer_->error()) return std::unexpected(*failure);
  auto done = producer_->queue().sync([this] { return readTextureInto(*texture_, *buffer_); });
  if (!done) return std::unexpected(done.error());
  readBack_ = true;
  return buffer_;
}

}  // namespace qel::platform::gpu
