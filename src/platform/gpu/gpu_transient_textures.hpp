// Transient 2D textures (intermediate images of one frame's GPU work),
// leased from a reuse list and returned when the command buffer they were
// leased for completes.
//
// A lease is made while recording, on any thread; its texture is taken
// from the reuse list (or made) the first time a command asks for it, on the
// context's thread. At completion the texture goes back to the list for the
// next frame of the same size and format, so steady playback allocates no
// textures. The list keeps at most `maxIdle` textures; beyond that, returned
// textures are freed.
//
// Threads: lease from any thread; GpuTextureLease::texture only inside a
// command of the buffer it was leased for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_texture.hpp"

namespace qel::platform::gpu {

class GpuTransientTextures;

class GpuTextureLease {
 public:
  GpuTextureFormat format() const { return format_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // The leased texture, taken or made on first use. Needs the context
  // current. Errors: those of GpuTexture::create.
  std::expected<GpuTexture*, GpuError> texture();

  // Public for make_shared only.
  struct Token {};
  GpuTextureLease(Token, std::weak_ptr<GpuTransientTextures> owner, GpuTextureFormat format, std::uint32_t width,
                  std::uint32_t height);

 private:
  friend class GpuTransientTextures;

  std::weak_ptr<GpuTransientTextures> owner_;
  GpuTextureFormat format_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::optional<GpuTexture> texture_;
};

class GpuTransientTextures : public std::enable_shared_from_this<GpuTransientTextures> {
 public:
  static std::shared_ptr<GpuTransientTextures> create(std::size_t maxIdle = 16);

  // A lease of a width × height texture in `format`, returned when `buffer`
  // completes. No value for a zero size or one above 16384.
  std::optional<std::shared_ptr<GpuTextureLease>> lease(GpuTextureFormat format, std::uint32_t width,
                                                        std::uint32_t height, GpuCommandBuffer& buffer);

  std::size_t idleCount() const;
  // Frees every idle texture; needs the context current.
  void drain();

  // Public for make_shared only.
  struct Token {};
  GpuTransientTextures(Token, std::size_t maxIdle) : maxIdle_(maxIdle) {}

 private:
  friend class GpuTextureLease;

  std::optional<GpuTexture> take(GpuTextureFormat format, std::uint32_t width, std::uint32_t height);
  void giveBack(GpuTexture texture);

  const std::size_t maxIdle_;
  mutable std::mutex mutex_;
  std::vector<GpuTexture> idle_;  // guarded by mutex_, oldest first
};

}  // namespace qel::platform::gpu
