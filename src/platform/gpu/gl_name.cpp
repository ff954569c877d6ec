/*
 * Deletes one GL object through the glDelete function that matches its type, which is how GlName
 * handles give up their names.
 */
#include "platform/gpu/gl_name.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <type_traits>

namespace qel::platform::gpu {

// The buffer, texture, framebuffer and vertex array calls below take a pointer to GLuint and get
// the address of an unsigned.
static_assert(std::is_same_v<GLuint, unsigned>, "GL names are carried as unsigned int");

void deleteGlObject(GlObjectType type, unsigned name) noexcept {
  if (name == 0) return;
  if (eglGetCurrentContext() == EGL_NO_CONTEXT) return;
  switch (type) {
    case GlObjectType::buffer: glDeleteBuffers(1, &name); return;
    case GlObjectType::texture: glDeleteTextures(1, &name); return;
    case GlObjectType::framebuffer: glDeleteFramebuffers(1, &name); return;
    case GlObjectType::vertexArray: glDeleteVertexArrays(1, &name); return;
    case GlObjectType::shader: glDeleteShader(name); return;
    case GlObjectType::program: glDeleteProgram(name); return;
  }
}

}  // namespace qel::platform::gpu
