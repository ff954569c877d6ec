// Off-screen drawing into a texture with a vertex/fragment program.
//
// Fragment kernels (packing, overlays) draw one full-screen triangle into a
// framebuffer whose colour attachment is a GpuTexture; the vertex shader
// kFullscreenTriangleVertexShader provides the triangle, so a caller writes
// only the fragment shader. Framebuffers are not shared between contexts.
// Every call needs the context current on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/gpu/gl_name.hpp"
#include "platform/gpu/gpu_error.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/gpu_texture.hpp"

namespace qel::platform::gpu {

// Covers the viewport with one triangle from gl_VertexID (no vertex
// buffers) and passes `uv` in [0, 1] with (0, 0) at the first texel row.
inline constexpr std::string_view kFullscreenTriangleVertexShader = R"(#version 430 core
out vec2 uv;
void main() {
  vec2 corner = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  uv = corner;
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";

class GpuFramebuffer {
 public:
  // A framebuffer drawing into `target` (which must outlive it).
  // Errors: invalidArgument when the texture cannot be rendered to
  // (integer formats can, through uvec4 outputs), glError.
  static std::expected<GpuFramebuffer, GpuError> create(const GpuTexture& target);

  GpuFramebuffer() = default;

  unsigned name() const { return name_.get(); }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Binds for drawing and sets the viewport to the whole target.
  void bind() const;

 private:
  GpuFramebuffer(GlFramebufferName name, std::uint32_t width, std::uint32_t height)
      : name_(std::move(name)), width_(width), height_(height) {}

  GlFramebufferName name_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// Draws the full-screen triangle with `program` into `target`. Rendered
// pixels are ordered with later GL work without a barrier (unlike image
// stores), so read-back and later kernels see them.
// Errors: invalidArgument for a compute program, glError.
std::expected<void, GpuError> drawFullscreenTriangle(const GpuProgram& program, const GpuFramebuffer& target);

}  // namespace qel::platform::gpu
