#include "platform/gpu/gpu_framebuffer.hpp"

#include <epoxy/gl.h>

#include <fmt/format.h>

#include "platform/gpu/gl_check.hpp"

namespace qel::platform::gpu {

std::expected<GpuFramebuffer, GpuError> GpuFramebuffer::create(const GpuTexture& target) {
  if (target.name() == 0) return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "no target texture"});
  detail::clearGlErrors();
  GLuint name = 0;
  glGenFramebuffers(1, &name);
  GpuFramebuffer framebuffer{GlFramebufferName{name}, target.width(), target.height()};
  glBindFramebuffer(GL_FRAMEBUFFER, name);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.name(), 0);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (auto checked = detail::checkGl("glFramebufferTexture2D"); !checked) return std::unexpected(checked.error());
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    return std::unexpected(GpuError{GpuErrorKind::invalidArgument,
                                    fmt::format("the framebuffer is incomplete (status 0x{:04X})", status)});
  }
  return framebuffer;
}

void GpuFramebuffer::bind() const {
  glBindFramebuffer(GL_FRAMEBUFFER, name_.get());
  glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
}

std::expected<void, GpuError> drawFullscreenTriangle(const GpuProgram& program, const GpuFramebuffer& target) {
  if (program.kind() != GpuProgramKind::graphics) {
    return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "drawing needs a vertex/fragment program"});
  }
  detail::clearGlErrors();
  // A core profile draws only with a vertex array bound, even an empty one.
  GLuint vertexArray = 0;
  glGenVertexArrays(1, &vertexArray);
  const GlVertexArrayName vertexArrayName{vertexArray};
  glBindVertexArray(vertexArray);
  target.bind();
  program.use();
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return detail::checkGl("glDrawArrays");
}

}  // namespace qel::platform::gpu
