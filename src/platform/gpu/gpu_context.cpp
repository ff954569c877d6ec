#include "platform/gpu/gpu_context.hpp"

#include <dlfcn.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <vector>

namespace qel::platform::gpu {

namespace {

constexpr int kRequiredMajor = 4;
constexpr int kRequiredMinor = 3;

std::string eglErrorText(EGLint code) { return fmt::format("EGL error 0x{:04X}", code); }

// eglInitialize is not counted by EGL: one eglTerminate ends the display for
// every context on it. Several GpuContexts can share one display, so we
// count the users ourselves and terminate when the last one goes.
class DisplayRegistry {
 public:
  bool acquire(EGLDisplay display) {
    std::lock_guard lock(mutex_);
    int& users = users_[display];
    if (users == 0) {
      EGLint major = 0;
      EGLint minor = 0;
      if (eglInitialize(display, &major, &minor) != EGL_TRUE) {
        users_.erase(display);
        return false;
      }
    }
    ++users;
    return true;
  }

  void release(EGLDisplay display) {
    std::lock_guard lock(mutex_);
    auto it = users_.find(display);
    if (it == users_.end()) return;
    if (--it->second == 0) {
      users_.erase(it);
      eglTerminate(display);
    }
  }

 private:
  std::mutex mutex_;
  std::map<EGLDisplay, int> users_;  // guarded by mutex_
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
        EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, devices[static_cast<std::size_t>(i)], nullptr);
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

struct GpuContext::DisplayLease {
  explicit DisplayLease(EGLDisplay handle) : display(handle) {}
  ~DisplayLease() { displayRegistry().release(display); }
  DisplayLease(const DisplayLease&) = delete;
  DisplayLease& operator=(const DisplayLease&) = delete;

  EGLDisplay display;
};

std::expected<std::unique_ptr<GpuContext>, GpuError> GpuContext::createHeadless(const GpuContextOptions& options) {
  std::shared_ptr<DisplayLease> display;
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
      if (displayRegistry().acquire(candidate)) {
        display = std::make_shared<DisplayLease>(candidate);
        break;
      }
    }
    if (!display) {
      return std::unexpected(GpuError{GpuErrorKind::displayInitializationFailed, eglErrorText(eglGetError())});
    }
  }

  EGLDisplay handle = display->display;
  if (!epoxy_has_egl_extension(handle, "EGL_KHR_surfaceless_context")) {
    return std::unexpected(GpuError{GpuErrorKind::contextCreationFailed, "EGL_KHR_surfaceless_context is missing"});
  }
  if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
    return std::unexpected(GpuError{GpuErrorKind::contextCreationFailed, "the display offers no desktop OpenGL"});
  }

  // Without a surface the config only matters for a later on-screen context
  // sharing this one; contexts without a config avoid picking one blindly.
  EGLConfig config = EGL_NO_CONFIG_KHR;
  if (options.shareWith != nullptr) {
    config = options.shareWith->config_;
  } else if (!epoxy_has_egl_extension(handle, "EGL_KHR_no_config_context")) {
    const EGLint attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, 0, EGL_NONE};
    EGLint count = 0;
    if (eglChooseConfig(handle, attributes, &config, 1, &count) != EGL_TRUE || count < 1) {
      return std::unexpected(GpuError{GpuErrorKind::contextCreationFailed, "no EGL config renders desktop OpenGL"});
    }
  }

  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, kRequiredMajor, EGL_CONTEXT_MINOR_VERSION, kRequiredMinor,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  EGLContext context = eglCreateContext(handle, config, shareContext, attributes);
  if (context == EGL_NO_CONTEXT) {
    return std::unexpected(GpuError{GpuErrorKind::contextCreationFailed, eglErrorText(eglGetError())});
  }

  std::unique_ptr<GpuContext> result{new GpuContext(std::move(display), config, context)};
  if (auto current = result->makeCurrent(); !current) return std::unexpected(current.error());
  if (auto facts = result->readDriverFacts(); !facts) return std::unexpected(facts.error());
  return result;
}

GpuContext::GpuContext(std::shared_ptr<DisplayLease> display, void* config, void* context)
    : display_(std::move(display)), config_(config), context_(context) {}

GpuContext::~GpuContext() {
  releaseCurrent();
  eglDestroyContext(display_->display, context_);
}

std::expected<void, GpuError> GpuContext::makeCurrent() {
  // The current context is tracked per client API and per thread: a thread
  // that never bound desktop OpenGL would not see this context as current.
  eglBindAPI(EGL_OPENGL_API);
  if (eglMakeCurrent(display_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) != EGL_TRUE) {
    return std::unexpected(GpuError{GpuErrorKind::makeCurrentFailed, eglErrorText(eglGetError())});
  }
  return {};
}

void GpuContext::releaseCurrent() {
  if (!isCurrent()) return;
  eglMakeCurrent(display_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

bool GpuContext::isCurrent() const {
  eglBindAPI(EGL_OPENGL_API);
  return eglGetCurrentContext() == context_;
}

void* GpuContext::eglDisplay() const { return display_->display; }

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
