// The GPU layer: OpenGL 4.3+ core contexts from EGL, loaded through libepoxy.
//
// Architecture: a GpuContext owns one EGL context. Headless contexts live on
// Mesa's surfaceless platform (or, failing that, the first EGL device), so
// compute and off-screen drawing work without a window system; tests run on
// the llvmpipe software renderer. Buffers, textures, programs and framebuffers
// (gpu_buffer.hpp, gpu_texture.hpp, gpu_program.hpp, gpu_framebuffer.hpp) are
// RAII wrappers over GL names; ShaderLibrary reads GLSL from resources/shaders
// with #include expansion; evaluateGlslFunction runs one GLSL function over
// an array for tests against a CPU reference. Public headers do not include
// the GL headers: names travel as unsigned, enums are our own.
//
// Threads: an OpenGL context is current on at most one thread at a time, and a
// GpuContext (with every object made in it) is used from one thread at a time.
// Every wrapper call needs its context current on the calling thread. To hand a
// context to another thread, releaseCurrent() on the old one first, then
// makeCurrent() on the new one. Contexts created with `shareWith` share
// buffers, textures and programs (not framebuffers or vertex arrays), which is
// how a worker thread or an on-screen view uses objects made elsewhere.
//
// A context made by someone else (the window toolkit's global share
// context) can be wrapped with wrapForeign() and passed as `shareWith`: the
// new context is then made on that context's display and config, in its
// share group, so the toolkit's on-screen surfaces show our textures without
// a copy. The owner keeps the display initialised; every context of ours on
// it must be destroyed before the owner ends it.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <string>

#include "platform/gpu/gpu_error.hpp"

namespace qel::platform::gpu {

class GpuContext;

struct GpuContextOptions {
  // When set, the new context is made on the same EGL display and shares
  // objects with this one. It must be alive while the new one is created.
  const GpuContext* shareWith = nullptr;
};

// Driver limits read once when the context is created.
struct GpuLimits {
  std::array<int, 3> maxComputeWorkGroupCount{};
  std::array<int, 3> maxComputeWorkGroupSize{};
  int maxComputeWorkGroupInvocations = 0;
  int maxTextureSize = 0;
  int maxShaderStorageBufferBindings = 0;
  int maxImageUnits = 0;

  bool operator==(const GpuLimits&) const = default;
};

class GpuContext {
 public:
  // Creates a context with no window surface and leaves it current on the
  // calling thread. Errors: noDisplay, displayInitializationFailed,
  // contextCreationFailed, makeCurrentFailed, unsupportedVersion.
  static std::expected<std::unique_ptr<GpuContext>, GpuError> createHeadless(const GpuContextOptions& options = {});

  // A non-owning wrapper of an EGL context made elsewhere (EGLDisplay,
  // EGLContext, EGLConfig, all non-null except the config, which may be
  // EGL_NO_CONFIG_KHR). It only serves as `shareWith`: it is never made
  // current, released or destroyed by us, and reports no driver facts.
  static std::unique_ptr<GpuContext> wrapForeign(void* display, void* context, void* config);
  bool isForeign() const { return foreign_; }

  // Releases the context if it is current on this thread, then destroys it.
  // Objects made in it must be destroyed before (see gl_name.hpp).
  ~GpuContext();
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;

  // Errors: makeCurrentFailed (for example when another thread holds it, or
  // the context is foreign).
  std::expected<void, GpuError> makeCurrent();
  // Unbinds the context from the calling thread if it is current there.
  void releaseCurrent();
  bool isCurrent() const;

  const std::string& renderer() const { return renderer_; }  // GL_RENDERER
  const std::string& version() const { return version_; }    // GL_VERSION
  int majorVersion() const { return majorVersion_; }
  int minorVersion() const { return minorVersion_; }
  const GpuLimits& limits() const { return limits_; }

  // Native EGL handles (EGLDisplay, EGLContext, EGLConfig, which may be
  // EGL_NO_CONFIG_KHR), for code that creates its own context sharing this
  // one, such as an on-screen view.
  void* eglDisplay() const { return display_; }
  void* eglContext() const { return context_; }
  void* eglConfig() const { return config_; }

 private:
  GpuContext(void* display, void* config, void* context, void* surface, bool foreign);
  std::expected<void, GpuError> readDriverFacts();

  void* display_ = nullptr;  // initialised once per process, never terminated by us
  void* config_ = nullptr;
  void* context_ = nullptr;
  // A 1 x 1 pbuffer, only where the display cannot make a context current
  // without a surface.
  void* surface_ = nullptr;
  bool foreign_ = false;
  std::string renderer_;
  std::string version_;
  int majorVersion_ = 0;
  int minorVersion_ = 0;
  GpuLimits limits_;
};

}  // namespace qel::platform::gpu
