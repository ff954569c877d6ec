// Linked GLSL programs: one compute shader, or a vertex and a fragment shader.
//
// Compile and link failures come back as values carrying the driver's log
// and, for compile errors, the table of source-string numbers to file names
// (see glsl_source.hpp). Uniform setters return false when the program has no
// active uniform of that name (unknown, or optimised away). Every call needs
// the program's context current on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/gpu/gl_name.hpp"
#include "platform/gpu/glsl_source.hpp"
#include "platform/gpu/gpu_error.hpp"

namespace qel::platform::gpu {

enum class GpuProgramKind : std::uint8_t { compute, graphics };

class GpuProgram {
 public:
  // Errors: shaderCompileFailed, programLinkFailed.
  static std::expected<GpuProgram, GpuError> compileCompute(const GlslSource& source);
  static std::expected<GpuProgram, GpuError> compileCompute(std::string_view text);
  static std::expected<GpuProgram, GpuError> compileGraphics(const GlslSource& vertex, const GlslSource& fragment);
  static std::expected<GpuProgram, GpuError> compileGraphics(std::string_view vertexText,
                                                             std::string_view fragmentText);

  GpuProgram() = default;

  unsigned name() const { return name_.get(); }
  GpuProgramKind kind() const { return kind_; }
  // The work group size a compute shader declares (local_size_x/y/z);
  // {0, 0, 0} for a graphics program.
  const std::array<std::uint32_t, 3>& localSize() const { return localSize_; }

  void use() const;

  // -1 when the program has no active uniform of that name.
  int uniformLocation(std::string_view uniform) const;
  bool setUniform(std::string_view uniform, float value);
  bool setUniform(std::string_view uniform, std::int32_t value);
  bool setUniform(std::string_view uniform, std::uint32_t value);
  bool setUniform(std::string_view uniform, const std::array<float, 2>& value);
  bool setUniform(std::string_view uniform, const std::array<float, 3>& value);
  bool setUniform(std::string_view uniform, const std::array<float, 4>& value);
  bool setUniform(std::string_view uniform, const std::array<std::int32_t, 2>& value);
  bool setUniform(std::string_view uniform, const std::array<std::uint32_t, 2>& value);
  // A mat3 from nine values in row-major order (as matrices are written on paper).
  bool setUniformMat3(std::string_view uniform, const std::array<float, 9>& rowMajor);

 private:
  GpuProgram(GlProgramName name, GpuProgramKind kind) : name_(std::move(name)), kind_(kind) {}

  GlProgramName name_;
  GpuProgramKind kind_ = GpuProgramKind::compute;
  std::array<std::uint32_t, 3> localSize_{};
};

}  // namespace qel::platform::gpu
