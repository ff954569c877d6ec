#include "platform/gpu/gpu_error.hpp"

namespace qel::platform::gpu {

std::string_view GpuError::description() const {
  switch (kind) {
    case GpuErrorKind::noDisplay: return "no EGL display is available";
    case GpuErrorKind::displayInitializationFailed: return "the EGL display could not be initialised";
    case GpuErrorKind::contextCreationFailed: return "no OpenGL 4.3 core context could be created";
    case GpuErrorKind::makeCurrentFailed: return "the OpenGL context could not be made current";
    case GpuErrorKind::unsupportedVersion: return "the OpenGL context is older than 4.3";
    case GpuErrorKind::shaderCompileFailed: return "the shader did not compile";
    case GpuErrorKind::programLinkFailed: return "the shader program did not link";
    case GpuErrorKind::resourcesNotFound: return "the resources folder was not found";
    case GpuErrorKind::shaderFileNotFound: return "the shader file was not found";
    case GpuErrorKind::includeNotFound: return "an included shader file was not found";
    case GpuErrorKind::includeCycle: return "shader includes form a cycle";
    case GpuErrorKind::includeTooDeep: return "shader includes are nested too deeply";
    case GpuErrorKind::includeSyntax: return "a shader include directive is malformed";
    case GpuErrorKind::invalidArgument: return "invalid argument to a GPU call";
    case GpuErrorKind::dispatchTooLarge: return "the compute dispatch exceeds the driver's limits";
    case GpuErrorKind::glError: return "an OpenGL call failed";
    case GpuErrorKind::unsupported: return "the OpenGL driver lacks a needed feature";
  }
  return "unknown GPU error";
}

std::string GpuError::message() const {
  std::string text{description()};
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return text;
}

}  // namespace qel::platform::gpu
