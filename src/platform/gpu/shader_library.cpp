#include "platform/gpu/shader_library.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace qel::platform::gpu {

namespace {

namespace fs = std::filesystem;

// Shader files are small; the bound keeps a stray large file from being read whole.
constexpr std::uintmax_t kMaxShaderFileBytes = 4u << 20;

// A relative path that stays inside the shaders folder, or nothing.
std::optional<fs::path> containedPath(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name()) return std::nullopt;
  auto normal = path.lexically_normal();
  if (normal.empty() || *normal.begin() == "..") return std::nullopt;
  return normal;
}

bool isFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

std::expected<ShaderLibrary, GpuError> ShaderLibrary::locate() {
  fs::path resources;
  if (const char* fromEnvironment = std::getenv("QEL_RESOURCES_DIR"); fromEnvironment && *fromEnvironment) {
    resources = fromEnvironment;
  } else {
#ifdef QEL_SOURCE_RESOURCES_DIR
    resources = QEL_SOURCE_RESOURCES_DIR;
#else
    return std::unexpected(GpuError{GpuErrorKind::resourcesNotFound, "QEL_RESOURCES_DIR is not set"});
#endif
  }
  auto shaders = resources / "shaders";
  std::error_code error;
  if (!fs::is_directory(shaders, error)) {
    return std::unexpected(GpuError{GpuErrorKind::resourcesNotFound, shaders.string()});
  }
  return ShaderLibrary{std::move(shaders)};
}

ShaderLibrary::ShaderLibrary(std::filesystem::path shadersDirectory) : directory_(std::move(shadersDirectory)) {}

std::expected<GlslSource, GpuError> ShaderLibrary::load(std::string_view relativePath) const {
  const auto path = containedPath(fs::path{relativePath});
  if (!path) return std::unexpected(GpuError{GpuErrorKind::shaderFileNotFound, std::string{relativePath}});
  const auto name = path->generic_string();
  auto text = readFile(name, GpuErrorKind::shaderFileNotFound);
  if (!text) return std::unexpected(text.error());
  return expand(*text, name);
}

std::expected<GlslSource, GpuError> ShaderLibrary::expand(std::string_view text, std::string_view name) const {
  return expandGlslIncludes(text, name, [this](std::string_view includer, std::string_view include) {
    return resolveInclude(includer, include);
  });
}

std::expected<GpuProgram, GpuError> ShaderLibrary::compileCompute(std::string_view relativePath,
                                                                  std::span<const GlslDefine> defines) const {
  auto source = load(relativePath);
  if (!source) return std::unexpected(source.error());
  return GpuProgram::compileCompute(withGlslDefines(std::move(*source), defines));
}

std::expected<GpuProgram, GpuError> ShaderLibrary::compileGraphics(std::string_view vertexPath,
                                                                   std::string_view fragmentPath,
                                                                   std::span<const GlslDefine> defines) const {
  auto vertex = load(vertexPath);
  if (!vertex) return std::unexpected(vertex.error());
  auto fragment = load(fragmentPath);
  if (!fragment) return std::unexpected(fragment.error());
  return GpuProgram::compileGraphics(withGlslDefines(std::move(*vertex), defines),
                                     withGlslDefines(std::move(*fragment), defines));
}

std::expected<GlslIncludedFile, GpuError> ShaderLibrary::resolveInclude(std::string_view includer,
                                                                        std::string_view include) const {
  // Next to the including file first, so a folder of kernels can include
  // its own helpers by bare name; then from the top of the shaders folder.
  const fs::path includePath{include};
  for (const auto& candidate : {fs::path{includer}.parent_path() / includePath, includePath}) {
    const auto path = containedPath(candidate);
    if (!path || !isFile(directory_ / *path)) continue;
    const auto name = path->generic_string();
    auto text = readFile(name, GpuErrorKind::includeNotFound);
    if (!text) return std::unexpected(text.error());
    return GlslIncludedFile{name, std::move(*text)};
  }
  return std::unexpected(
      GpuError{GpuErrorKind::includeNotFound, fmt::format("\"{}\" included from {}", include, includer)});
}

std::expected<std::string, GpuError> ShaderLibrary::readFile(std::string_view relativePath,
                                                             GpuErrorKind missing) const {
  const auto path = directory_ / fs::path{relativePath};
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error || !isFile(path)) return std::unexpected(GpuError{missing, path.string()});
  if (size > kMaxShaderFileBytes) {
    return std::unexpected(GpuError{GpuErrorKind::invalidArgument, fmt::format("{} is too large", path.string())});
  }
  std::ifstream stream{path, std::ios::binary};
  if (!stream) return std::unexpected(GpuError{missing, path.string()});
  std::string text{std::istreambuf_iterator<char>{stream}, std::istreambuf_iterator<char>{}};
  if (stream.bad()) return std::unexpected(GpuError{missing, path.string()});
  return text;
}

}  // namespace qel::platform::gpu
