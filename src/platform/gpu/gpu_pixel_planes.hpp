// Pixel-buffer planes on the GPU: upload of a plane as a texture, and
// pictures rendered on the GPU whose bytes are read back only when CPU code
// asks for them.
//
// Plane textures: 8-bit Y'CbCr luma as R8 and chroma as RG8; 10-bit (the
// samples in the high bits of 16-bit words) as R16 and RG16, so a shader
// reads code / 1023 × 64 / 65535·1023 and recovers the code with
// floor(round(v × 65535) / 64); 'RGhA' as RGBA16F; 'BGRA' as RGBA8 with a
// swizzle, so texelFetch sees R, G, B, A.
//
// GpuRenderedPicture: GL offers no view of our pixel buffers, and a graded
// picture that the renderer draws in the same command buffer must not
// round-trip through memory. So a rendered picture keeps its texture and
// its (pool) pixel buffer, whose attachments and geometry are valid at once
// but whose bytes are filled from the texture on the first pixels() call.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_error.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::platform::gpu {

// The texture format of one plane of a buffer's format, or none for packed
// and unsupported formats ('2vuy', 'v210', 'l10r', 'y420' ...).
std::optional<GpuTextureFormat> planeTextureFormat(FourCharCode pixelFormat, std::size_t plane);

// A texture holding one plane. Needs a context current. Errors:
// invalidArgument for an unsupported format or plane, glError.
std::expected<GpuTexture, GpuError> uploadPlane(const PixelBuffer& buffer, std::size_t plane);

// Reads an RGBA16F texture of the buffer's size into an 'RGhA' buffer.
// Needs the context current. Errors: invalidArgument on a format or size
// mismatch, glError.
std::expected<void, GpuError> readTextureInto(const GpuTexture& texture, PixelBuffer& rgha);

class GpuRenderedPicture {
 public:
  // `buffer` is an 'RGhA' buffer of the texture's size; `producer` the
  // command buffer that renders into `texture` (committed by whoever owns
  // it). The texture is freed on the queue's context thread.
  static std::shared_ptr<GpuRenderedPicture> create(std::shared_ptr<PixelBuffer> buffer,
                                                    std::shared_ptr<GpuTexture> texture,
                                                    std::shared_ptr<GpuCommandBuffer> producer);
  ~GpuRenderedPicture();
  GpuRenderedPicture(const GpuRenderedPicture&) = delete;
  GpuRenderedPicture& operator=(const GpuRenderedPicture&) = delete;

  // Geometry and attachments; its bytes are valid only after pixels().
  const std::shared_ptr<PixelBuffer>& buffer() const { return buffer_; }
  // For GPU work in the producer's (or a later) command buffer of the same
  // context or a context sharing it.
  const std::shared_ptr<GpuTexture>& texture() const { return texture_; }
  const std::shared_ptr<GpuCommandBuffer>& producer() const { return producer_; }

  // The buffer with its bytes: waits for the producer to complete, then
  // reads the texture back once (later calls return at once). A picture of
  // a calling-thread queue is read back on that queue's thread. Errors: the
  // producer's failure, invalidArgument when it was never committed or when
  // called off a calling-thread queue's thread, those of readTextureInto.
  std::expected<std::shared_ptr<PixelBuffer>, GpuError> pixels();
  bool isReadBack() const;

  struct Token {};
  GpuRenderedPicture(Token, std::shared_ptr<PixelBuffer> buffer, std::shared_ptr<GpuTexture> texture,
                     std::shared_ptr<GpuCommandBuffer> producer);

 private:
  const std::shared_ptr<PixelBuffer> buffer_;
  std::shared_ptr<GpuTexture> texture_;
  const std::shared_ptr<GpuCommandBuffer> producer_;
  mutable std::mutex mutex_;
  bool readBack_ = false;  // guarded by mutex_
};

}  // namespace qel::platform::gpu
