#include "platform/gpu/gpu_texture_3d.hpp"

#include <epoxy/gl.h>

#include "platform/gpu/gl_check.hpp"

namespace qel::platform::gpu {

namespace {
// 1024³ RGBA32F would be 16 GiB; no table comes close.
constexpr std::uint32_t kMaxEdge = 1024;
}  // namespace

std::expected<GpuTexture3D, GpuError> GpuTexture3D::create(std::uint32_t edge) {
  if (edge == 0 || edge > kMaxEdge) {
    return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "a 3D texture edge must be 1...1024"});
  }
  detail::clearGlErrors();
  GLuint name = 0;
  glGenTextures(1, &name);
  GpuTexture3D texture{GlTextureName{name}, edge};
  glBindTexture(GL_TEXTURE_3D, name);
  const auto size = static_cast<GLsizei>(edge);
  glTexStorage3D(GL_TEXTURE_3D, 1, GL_RGBA32F, size, size, size);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R}) {
    glTexParameteri(GL_TEXTURE_3D, wrap, GL_CLAMP_TO_EDGE);
  }
  glBindTexture(GL_TEXTURE_3D, 0);
  if (auto checked = detail::checkGl("glTexStorage3D"); !checked) return std::unexpected(checked.error());
  return texture;
}

std::expected<void, GpuError> GpuTexture3D::upload(std::span<const float> rgba) {
  const std::size_t entries = std::size_t{edge_} * edge_ * edge_;
  if (rgba.size() != entries * 4) {
    return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "a 3D texture upload needs 4 × edge³ floats"});
  }
  detail::clearGlErrors();
  glBindTexture(GL_TEXTURE_3D, name_.get());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
  const auto size = static_cast<GLsizei>(edge_);
  glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, size, size, size, GL_RGBA, GL_FLOAT, rgba.data());
  glBindTexture(GL_TEXTURE_3D, 0);
  return detail::checkGl("glTexSubImage3D");
}

std::expected<std::vector<float>, GpuError> GpuTexture3D::read() const {
  std::vector<float> values(std::size_t{edge_} * edge_ * edge_ * 4);
  detail::clearGlErrors();
  glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
  glBindTexture(GL_TEXTURE_3D, name_.get());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glGetTexImage(GL_TEXTURE_3D, 0, GL_RGBA, GL_FLOAT, values.data());
  glBindTexture(GL_TEXTURE_3D, 0);
  if (auto checked = detail::checkGl("glGetTexImage"); !checked) return std::unexpected(checked.error());
  return values;
}

void GpuTexture3D::bindSampler(unsigned unit) const {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_3D, name_.get());
  glActiveTexture(GL_TEXTURE0);
}

}  // namespace qel::platform::gpu
