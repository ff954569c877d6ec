// Owning handles for OpenGL object names: move-only, deleted on destruction.
//
// A name must be destroyed while its context (or one sharing its objects) is
// current on the destroying thread. When no context is current at all the
// delete is skipped: the objects then go with their context, which is better
// than a call into a driver that has nothing bound.
#pragma once

#include <cstdint>
#include <utility>

namespace qel::platform::gpu {

enum class GlObjectType : std::uint8_t { buffer, texture, framebuffer, vertexArray, shader, program };

// Deletes one name of the given type; 0 is ignored.
void deleteGlObject(GlObjectType type, unsigned name) noexcept;

template <GlObjectType Type>
class GlName {
 public:
  GlName() = default;
  explicit GlName(unsigned name) : name_(name) {}
  ~GlName() { reset(); }

  GlName(GlName&& other) noexcept : name_(std::exchange(other.name_, 0)) {}
  GlName& operator=(GlName&& other) noexcept {
    if (this != &other) reset(std::exchange(other.name_, 0));
    return *this;
  }
  GlName(const GlName&) = delete;
  GlName& operator=(const GlName&) = delete;

  unsigned get() const { return name_; }
  explicit operator bool() const { return name_ != 0; }

  void reset(unsigned name = 0) { deleteGlObject(Type, std::exchange(name_, name)); }

 private:
  unsigned name_ = 0;
};

using GlBufferName = GlName<GlObjectType::buffer>;
using GlTextureName = GlName<GlObjectType::texture>;
using GlFramebufferName = GlName<GlObjectType::framebuffer>;
using GlVertexArrayName = GlName<GlObjectType::vertexArray>;
using GlShaderName = GlName<GlObjectType::shader>;
using GlProgramName = GlName<GlObjectType::program>;

}  // namespace qel::platform::gpu
