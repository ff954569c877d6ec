// GLSL sources read at run time from resources/shaders.
//
// The resources folder is QEL_RESOURCES_DIR when that is set (an installed
// program, or a test pointing elsewhere), else the source tree's resources
// folder baked in at build time. Paths are relative to resources/shaders and
// use '/'. An include is looked up next to the file that includes it, then
// from the shaders folder; no path may leave the shaders folder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/gpu/glsl_source.hpp"
#include "platform/gpu/gpu_error.hpp"
#include "platform/gpu/gpu_program.hpp"

namespace qel::platform::gpu {

class ShaderLibrary {
 public:
  // Uses <resources>/shaders as described above.
  // Errors: resourcesNotFound (detail: the folder looked for).
  static std::expected<ShaderLibrary, GpuError> locate();

  explicit ShaderLibrary(std::filesystem::path shadersDirectory);

  const std::filesystem::path& directory() const { return directory_; }

  // The file with its includes expanded. Errors: shaderFileNotFound, and
  // those of expandGlslIncludes.
  std::expected<GlslSource, GpuError> load(std::string_view relativePath) const;

  // Text given in code (named `name` in errors) whose includes are looked up
  // in this library.
  std::expected<GlslSource, GpuError> expand(std::string_view text, std::string_view name = "<text>") const;

  // Loads, adds `defines` after the #version line, and compiles.
  std::expected<GpuProgram, GpuError> compileCompute(std::string_view relativePath,
                                                     std::span<const GlslDefine> defines = {}) const;
  std::expected<GpuProgram, GpuError> compileGraphics(std::string_view vertexPath, std::string_view fragmentPath,
                                                      std::span<const GlslDefine> defines = {}) const;

 private:
  std::expected<GlslIncludedFile, GpuError> resolveInclude(std::string_view includer, std::string_view include) const;
  std::expected<std::string, GpuError> readFile(std::string_view relativePath, GpuErrorKind missing) const;

  std::filesystem::path directory_;
};

}  // namespace qel::platform::gpu
