#include "platform/gpu/gpu_context.hpp"

#include <dlfcn.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <fmt/format.h>

#include <set>
#include <mutex>
#include <vector>

namespace qel::platform::gpu {

namespace {

constexpr int kRequiredMajor = 4;
constexpr int kRequiredMinor = 3;

std::string eglErrorText(EGLint code) { return fmt::format("EGL error 0x{:04X}", code); }

// A display is initialised once and never terminated. eglInitialize is not
// counted (one eglTerminate would end the display under every other context
// on it), and terminating unloads the driver, whose cached state would then
// be lost memory; a player keeps its GPU for its whole life anyway.
class DisplayRegistry {
 public:
  bool initialize(EGLDisplay display) {
    std::lock_guard lock(mutex_);
    if (initialized_.contains(display)) return true;
    EGLint major = 0;
    EGLint minor = 0;
    if (eglInitialize(display, &major, &minor) != EGL_TRUE) return false;
    initialized_.insert(display);
    return true;
  }

 private:
  std::mutex mutex_;
  std::set<EGLDisplay> initialized_;  // guarded by mutex_
};

DisplayRegistry& displayRegistry() {
  static DisplayRegistry registry;
  return registry;
}

// libepoxy aborts the process when it cannot load libEGL; a machine without
// EGL should get an error value instead.
bool eglLibraryPresent() {
  void* library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  dlclose(library);
  return true;
}

std::vector<EGLDisplay> headlessDisplayCandidates() {
  std::vector<EGLDisplay> candidates;
  if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_base")) return candidates;
  if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
    EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display != EGL_NO_DISPLAY) candidates.push_back(display);
  }
  if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_device") &&
      epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_device_enumeration")) {
    std::array<EGLDeviceEXT, 8> devices{};
    EGLint count = 0;
    if (eglQueryDevicesEXT(static_cast<EGLint>(devices.size()), devices.data(), &count) == EGL_TRUE) {
      for (EGLint i = 0; i < count; ++i) {
        EGLDisplay display =
            eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, devices[static_cast<std::size_t>(i)], nullptr);
        if (display != EGL_NO_DISPLAY) candidates.push_back(display);
      }
    }
  }
  return candidates;
}

std::string glString(GLenum name) {
  const auto* text = glGetString(name);
  return text == nullptr ? std::string{} : std::string{reinterpret_cast<const char*>(text)};
}

int glInteger(GLenum name) {
  GLint value = 0;
  glGetIntegerv(name, &value);
  return value;
}

int glIndexedInteger(GLenum name, GLuint index) {
  GLint value = 0;
  glGetIntegeri_v(name, index, &value);
  return value;
}

}  // namespace

std::expected<std::unique_ptr<GpuContext>, GpuError> GpuContext::createHeadless(const GpuContextOptions& options) {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext shareContext = EGL_NO_CONTEXT;
  if (options.shareWith != nullptr) {
    display = options.shareWith->display_;
    shareContext = options.shareWith->context_;
  } else {
    if (!eglLibraryPresent()) return std::unexpected(GpuError{GpuErrorKind::noDisplay, "libEGL.so.1 is not installed"});
    const auto candidates = headlessDisplayCandidates();
    if (candidates.empty()) {
      return std::unexpected(GpuError{GpuErrorKind::noDisplay, "neither a surfaceless nor a device platform display"});
    }
    for (EGLDisplay candidate : candidates) {
      if (displayRegistry().initialize(candidate)) {
        display = candidate;
        break;
      }
    }
    if (display == EGL_NO_DISPLAY) {
      return std::unexpected(GpuError{GpuErrorKind::displayInitializationFailed, eglErrorText(eglGetError())});
    }
  }

  if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
    return std::unexpected(GpuError{GpuErrorKind::contextCreationFailed, "the display offers no desktop OpenGL"});
  }

  // Without a surface the config only matters for a later on-screen context
  // sharing this one; contexts without a config avoid picking one blindly.
  EGLConfig config = EGL_NO_CONFIG_KHR;
  if (options.shareWith != nullptr) {
    config = options.shareWith->config_;
  } else if (!epoxy_has_egl_extension(display, "EGL_KHR_no_config_context")) {
    const EGLint attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, 0, EGL_NONE};
    EGLint count = 0;
    if (eglChooseConfig(display, attributes, &config, 1, &count) != EGL_TRUE || count < 1) {
      return std::unexpected(GpuError{GpuErrorKind::contextCreationFailed, "no EGL config renders desktop OpenGL"});
    }
  }

  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                               kRequiredMajor,
                               EGL_CONTEXT_MINOR_VERSION,
                               kRequiredMinor,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK,
                               EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                               EGL_NONE};
  // A display on a window system may lack surfaceless contexts; there the
  // context is current on a pbuffer of its config that nothing draws into.
  EGLSurface surface = EGL_NO_SURFACE;
  if (!epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context")) {
    if (config == EGL_NO_CONFIG_KHR) {
      return std::unexpected(GpuError{GpuErrorKind::contextCreationFailed,
                                      "neither EGL_KHR_surfaceless_context nor a config for a pbuffer"});
    }
    const EGLint pbufferAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, pbufferAttributes);
    if (surface == EGL_NO_SURFACE) {
      return std::unexpected(GpuError{GpuErrorKind::contextCreationFailed,
                                      "no pbuffer in place of surfaceless: " + eglErrorText(eglGetError())});
    }
  }
  EGLContext context = eglCreateContext(display, config, shareContext, attributes);
  if (context == EGL_NO_CONTEXT) {
    const auto error = eglGetError();
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    return std::unexpected(GpuError{GpuErrorKind::contextCreationFailed, eglErrorText(error)});
  }

  std::unique_ptr<GpuContext> result{new GpuContext(display, config, context, surface, false)};
  if (auto current = result->makeCurrent(); !current) return std::unexpected(current.error());
  if (auto facts = result->readDriverFacts(); !facts) return std::unexpected(facts.error());
  return result;
}

std::unique_ptr<GpuContext> GpuContext::wrapForeign(void* display, void* context, void* config) {
  return std::unique_ptr<GpuContext>{new GpuContext(display, config, context, EGL_NO_SURFACE, true)};
}

GpuContext::GpuContext(void* display, void* config, void* context, void* surface, bool foreign)
    : display_(display), config_(config), context_(context), surface_(surface), foreign_(foreign) {}

GpuContext::~GpuContext() {
  // A foreign context belongs to its maker, current or not.
  if (foreign_) return;
  releaseCurrent();
  eglDestroyContext(display_, context_);
  if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
}

std::expected<void, GpuError> GpuContext::makeCurrent() {
  if (foreign_) {
    return std::unexpected(GpuError{GpuErrorKind::makeCurrentFailed, "a foreign context is made current by its owner"});
  }
  // The current context is tracked per client API and per thread: a thread
  // that never bound desktop OpenGL would not see this context as current.
  eglBindAPI(EGL_OPENGL_API);
  if (eglMakeCurrent(display_, surface_, surface_, context_) != EGL_TRUE) {
    return std::unexpected(GpuError{GpuErrorKind::makeCurrentFailed, eglErrorText(eglGetError())});
  }
  return {};
}

void GpuContext::releaseCurrent() {
  if (foreign_ || !isCurrent()) return;
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

bool GpuContext::isCurrent() const {
  // eglGetCurrentContext answers for the thread's bound API; ours is
  // desktop OpenGL, the only API this layer uses.
  eglBindAPI(EGL_OPENGL_API);
  return eglGetCurrentContext() == context_;
}

std::expected<void, GpuError> GpuContext::readDriverFacts() {
  majorVersion_ = glInteger(GL_MAJOR_VERSION);
  minorVersion_ = glInteger(GL_MINOR_VERSION);
  renderer_ = glString(GL_RENDERER);
  version_ = glString(GL_VERSION);
  if (majorVersion_ < kRequiredMajor || (majorVersion_ == kRequiredMajor && minorVersion_ < kRequiredMinor)) {
    return std::unexpected(GpuError{GpuErrorKind::unsupportedVersion, version_});
  }
  for (GLuint axis = 0; axis < 3; ++axis) {
    limits_.maxComputeWorkGroupCount[axis] = glIndexedInteger(GL_MAX_COMPUTE_WORK_GROUP_COUNT, axis);
    limits_.maxComputeWorkGroupSize[axis] = glIndexedInteger(GL_MAX_COMPUTE_WORK_GROUP_SIZE, axis);
  }
  limits_.maxComputeWorkGroupInvocations = glInteger(GL_MAX_COMPUTE_WORK_GROUP_INVOCATIONS);
  limits_.maxTextureSize = glInteger(GL_MAX_TEXTURE_SIZE);
  limits_.maxShaderStorageBufferBindings = glInteger(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS);
  limits_.maxImageUnits = glInteger(GL_MAX_IMAGE_UNITS);
  return {};
}

}  // namespace qel::platform::gpu
