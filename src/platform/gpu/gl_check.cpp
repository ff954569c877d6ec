/*
 * Empties OpenGL's error queue and turns what it held into a std::expected. GL keeps an error
 * pending until glGetError reads it, so clearGlErrors goes before the calls to be judged and
 * checkGl after them, on the thread where their context is current.
 */
#include "platform/gpu/gl_check.hpp"

#include <epoxy/gl.h>

#include <string>

namespace qel::platform::gpu::detail {

namespace {

std::string_view glErrorName(GLenum code) {
  switch (code) {
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
    case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
    default: return "unknown GL error";
  }
}

// glGetError never returns GL_NO_ERROR after a lost context; the bound keeps
// a drain loop finite regardless.
constexpr int kMaxDrainedErrors = 64;

}  // namespace

std::expected<void, GpuError> checkGl(std::string_view operation) {
  GLenum first = GL_NO_ERROR;
  for (int i = 0; i < kMaxDrainedErrors; ++i) {
    const GLenum code = glGetError();
    if (code == GL_NO_ERROR) break;
    // Later codes are read and dropped: with GL_INVALID_VALUE and then GL_OUT_OF_MEMORY pending,
    // the result names the former and neither is left to be blamed on a later call.
    if (first == GL_NO_ERROR) first = code;
  }
  if (first == GL_NO_ERROR) return {};
  std::string detail{operation};
  detail += ": ";
  detail += glErrorName(first);
  return std::unexpected(GpuError{GpuErrorKind::glError, std::move(detail)});
}

void clearGlErrors() {
  for (int i = 0; i < kMaxDrainedErrors && glGetError() != GL_NO_ERROR; ++i) {}
}

}  // namespace qel::platform::gpu::detail
