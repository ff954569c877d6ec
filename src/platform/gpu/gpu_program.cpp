#include "platform/gpu/gpu_program.hpp"

#include <epoxy/gl.h>

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>

#include "platform/gpu/gl_check.hpp"

namespace qel::platform::gpu {

namespace {

// The info log of a shader or program object, through the pair of GL calls
// for its kind.
using GetObjectParameter = void (*)(GLuint, GLenum, GLint*);
using GetObjectInfoLog = void (*)(GLuint, GLsizei, GLsizei*, GLchar*);

std::string infoLog(GLuint object, GetObjectParameter getParameter, GetObjectInfoLog getInfoLog) {
  GLint length = 0;
  getParameter(object, GL_INFO_LOG_LENGTH, &length);
  if (length <= 1) return {};
  std::string log(static_cast<std::size_t>(length), '\0');
  GLsizei written = 0;
  getInfoLog(object, length, &written, log.data());
  log.resize(static_cast<std::size_t>(std::clamp(written, 0, length)));
  return log;
}

std::string shaderLog(GLuint shader) { return infoLog(shader, glGetShaderiv, glGetShaderInfoLog); }

std::string programLog(GLuint program) { return infoLog(program, glGetProgramiv, glGetProgramInfoLog); }

std::string_view stageName(GLenum stage) {
  switch (stage) {
    case GL_COMPUTE_SHADER: return "compute";
    case GL_VERTEX_SHADER: return "vertex";
    case GL_FRAGMENT_SHADER: return "fragment";
    default: return "shader";
  }
}

// The driver numbers lines by source string; the table names the files.
std::string sourceTable(const GlslSource& source) {
  std::string table;
  for (std::size_t i = 0; i < source.files.size(); ++i) {
    table += fmt::format("{}{} = {}", i == 0 ? "" : ", ", i, source.files[i]);
  }
  return table;
}

std::expected<GlShaderName, GpuError> compileStage(GLenum stage, const GlslSource& source) {
  if (source.text.size() > static_cast<std::size_t>(std::numeric_limits<GLint>::max())) {
    return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "the shader text is too long"});
  }
  GlShaderName shader{glCreateShader(stage)};
  if (!shader) return std::unexpected(GpuError{GpuErrorKind::glError, "glCreateShader failed"});
  const GLchar* text = source.text.data();
  const auto length = static_cast<GLint>(source.text.size());
  glShaderSource(shader.get(), 1, &text, &length);
  glCompileShader(shader.get());
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader.get(), GL_COMPILE_STATUS, &compiled);
  if (compiled != GL_TRUE) {
    return std::unexpected(
        GpuError{GpuErrorKind::shaderCompileFailed,
                 fmt::format("{} shader ({})\n{}", stageName(stage), sourceTable(source), shaderLog(shader.get()))});
  }
  return shader;
}

std::expected<GlProgramName, GpuError> link(std::initializer_list<const GlShaderName*> shaders) {
  GlProgramName program{glCreateProgram()};
  if (!program) return std::unexpected(GpuError{GpuErrorKind::glError, "glCreateProgram failed"});
  for (const auto* shader : shaders) glAttachShader(program.get(), shader->get());
  glLinkProgram(program.get());
  // Shaders are only needed until the link; detaching lets them be freed
  // with their names.
  for (const auto* shader : shaders) glDetachShader(program.get(), shader->get());
  GLint linked = GL_FALSE;
  glGetProgramiv(program.get(), GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    return std::unexpected(GpuError{GpuErrorKind::programLinkFailed, programLog(program.get())});
  }
  return program;
}

}  // namespace

std::expected<GpuProgram, GpuError> GpuProgram::compileCompute(const GlslSource& source) {
  detail::clearGlErrors();
  auto shader = compileStage(GL_COMPUTE_SHADER, source);
  if (!shader) return std::unexpected(shader.error());
  auto linked = link({&*shader});
  if (!linked) return std::unexpected(linked.error());
  GpuProgram program{std::move(*linked), GpuProgramKind::compute};
  GLint size[3] = {0, 0, 0};
  glGetProgramiv(program.name(), GL_COMPUTE_WORK_GROUP_SIZE, size);
  for (std::size_t axis = 0; axis < 3; ++axis)
    program.localSize_[axis] = static_cast<std::uint32_t>(std::max(size[axis], 0));
  if (auto checked = detail::checkGl("compile compute program"); !checked) return std::unexpected(checked.error());
  return program;
}

std::expected<GpuProgram, GpuError> GpuProgram::compileCompute(std::string_view text) {
  return compileCompute(GlslSource::fromText(text));
}

std::expected<GpuProgram, GpuError> GpuProgram::compileGraphics(const GlslSource& vertex, const GlslSource& fragment) {
  detail::clearGlErrors();
  auto vertexShader = compileStage(GL_VERTEX_SHADER, vertex);
  if (!vertexShader) return std::unexpected(vertexShader.error());
  auto fragmentShader = compileStage(GL_FRAGMENT_SHADER, fragment);
  if (!fragmentShader) return std::unexpected(fragmentShader.error());
  auto linked = link({&*vertexShader, &*fragmentShader});
  if (!linked) return std::unexpected(linked.error());
  if (auto checked = detail::checkGl("compile graphics program"); !checked) return std::unexpected(checked.error());
  return GpuProgram{std::move(*linked), GpuProgramKind::graphics};
}

std::expected<GpuProgram, GpuError> GpuProgram::compileGraphics(std::string_view vertexText,
                                                                std::string_view fragmentText) {
  return compileGraphics(GlslSource::fromText(vertexText, "<vertex>"),
                         GlslSource::fromText(fragmentText, "<fragment>"));
}

void GpuProgram::use() const { glUseProgram(name_.get()); }

int GpuProgram::uniformLocation(std::string_view uniform) const {
  const std::string terminated{uniform};
  return glGetUniformLocation(name_.get(), terminated.c_str());
}

bool GpuProgram::setUniform(std::string_view uniform, float value) {
  const int location = uniformLocation(uniform);
  if (location >= 0) glProgramUniform1f(name_.get(), location, value);
  return location >= 0;
}

bool GpuProgram::setUniform(std::string_view uniform, std::int32_t value) {
  const int location = uniformLocation(uniform);
  if (location >= 0) glProgramUniform1i(name_.get(), location, value);
  return location >= 0;
}

bool GpuProgram::setUniform(std::string_view uniform, std::uint32_t value) {
  const int location = uniformLocation(uniform);
  if (location >= 0) glProgramUniform1ui(name_.get(), location, value);
  return location >= 0;
}

bool GpuProgram::setUniform(std::string_view uniform, const std::array<float, 2>& value) {
  const int location = uniformLocation(uniform);
  if (location >= 0) glProgramUniform2fv(name_.get(), location, 1, value.data());
  return location >= 0;
}

bool GpuProgram::setUniform(std::string_view uniform, const std::array<float, 3>& value) {
  const int location = uniformLocation(uniform);
  if (location >= 0) glProgramUniform3fv(name_.get(), location, 1, value.data());
  return location >= 0;
}

bool GpuProgram::setUniform(std::string_view uniform, const std::array<float, 4>& value) {
  const int location = uniformLocation(uniform);
  if (location >= 0) glProgramUniform4fv(name_.get(), location, 1, value.data());
  return location >= 0;
}

bool GpuProgram::setUniform(std::string_view uniform, const std::array<std::int32_t, 2>& value) {
  const int location = uniformLocation(uniform);
  if (location >= 0) glProgramUniform2iv(name_.get(), location, 1, value.data());
  return location >= 0;
}

bool GpuProgram::setUniform(std::string_view uniform, const std::array<std::uint32_t, 2>& value) {
  const int location = uniformLocation(uniform);
  if (location >= 0) glProgramUniform2uiv(name_.get(), location, 1, value.data());
  return location >= 0;
}

bool GpuProgram::setUniformMat3(std::string_view uniform, const std::array<float, 9>& rowMajor) {
  const int location = uniformLocation(uniform);
  // GL_TRUE: the driver transposes our row-major values into GLSL's columns.
  if (location >= 0) glProgramUniformMatrix3fv(name_.get(), location, 1, GL_TRUE, rowMajor.data());
  return location >= 0;
}

}  // namespace qel::platform::gpu
