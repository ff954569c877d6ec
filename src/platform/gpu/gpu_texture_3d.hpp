// 3D textures of RGBA32F texels, for colour lookup tables. Shaders read them
// with texelFetch on a sampler3D (never filtered by the sampler: lookups
// interpolate in float themselves, so that adjacent 10-bit codes stay
// distinct). Every call needs the texture's context current.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/gpu/gl_name.hpp"
#include "platform/gpu/gpu_error.hpp"

namespace qel::platform::gpu {

class GpuTexture3D {
 public:
  // An edge × edge × edge RGBA32F texture. Errors: invalidArgument for an
  // edge of 0 or above 1024, glError.
  static std::expected<GpuTexture3D, GpuError> create(std::uint32_t edge);

  GpuTexture3D() = default;

  unsigned name() const { return name_.get(); }
  std::uint32_t edge() const { return edge_; }

  // Replaces every texel from four floats per entry, red index fastest, then
  // green, then blue. Errors: invalidArgument when the count is not
  // 4 × edge³, glError.
  std::expected<void, GpuError> upload(std::span<const float> rgba);
  // The texels in the same order.
  std::expected<std::vector<float>, GpuError> read() const;

  // For sampler3D uniforms bound to texture unit `unit`.
  void bindSampler(unsigned unit) const;

 private:
  GpuTexture3D(GlTextureName name, std::uint32_t edge) : name_(std::move(name)), edge_(edge) {}

  GlTextureName name_;
  std::uint32_t edge_ = 0;
};

}  // namespace qel::platform::gpu
