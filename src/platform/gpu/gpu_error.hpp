// Errors of the GPU layer: a kind with a fixed text, plus the detail the
// driver or the file system gave (a compile log, a path, a GL error name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::platform::gpu {

enum class GpuErrorKind : std::uint8_t {
  noDisplay,  // no EGL display could be opened
  displayInitializationFailed,
  contextCreationFailed,  // no OpenGL 4.3 core context on this display
  makeCurrentFailed,
  unsupportedVersion,   // the context reports less than OpenGL 4.3
  shaderCompileFailed,  // detail: the driver's log and the source-string table
  programLinkFailed,    // detail: the driver's log
  resourcesNotFound,    // the resources folder does not exist
  shaderFileNotFound,   // detail: the path
  includeNotFound,      // detail: the include and the file that asked for it
  includeCycle,         // detail: the chain of files
  includeTooDeep,       // detail: the chain of files
  includeSyntax,        // detail: the file and line
  invalidArgument,      // a size, format or count the call cannot take
  dispatchTooLarge,     // more work groups than the driver allows
  glError,              // detail: the operation and the GL error name
  unsupported,          // the driver lacks a feature the call needs; detail: which
};

struct GpuError {
  GpuErrorKind kind = GpuErrorKind::glError;
  std::string detail;

  // The fixed text of the kind.
  std::string_view description() const;
  // "<description>: <detail>", or the description alone without detail.
  std::string message() const;

  bool operator==(const GpuError&) const = default;
};

}  // namespace qel::platform::gpu
