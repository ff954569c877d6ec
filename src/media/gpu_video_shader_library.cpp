#include "media/gpu_video_shader_library.hpp"

#include <map>

#include "platform/gpu/shader_library.hpp"

namespace qel::media {

namespace gpu = platform::gpu;

namespace {

// path below resources/shaders -> text
const std::map<std::string, std::string_view, std::less<>>& shaderLibraryEmbeddedFiles() {
  static const std::map<std::string, std::string_view, std::less<>> files{
#include "media/embedded_video_shaders.inc"
  };
  return files;
}

std::string shaderLibraryFolderOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string{} : std::string{path.substr(0, slash + 1)};
}

std::expected<gpu::GlslIncludedFile, gpu::GpuError> shaderLibraryResolveEmbedded(std::string_view includer,
                                                                                 std::string_view include) {
  const auto& files = shaderLibraryEmbeddedFiles();
  for (const std::string& candidate : {shaderLibraryFolderOf(includer) + std::string{include}, std::string{include}}) {
    if (auto found = files.find(candidate); found != files.end()) {
      return gpu::GlslIncludedFile{candidate, std::string{found->second}};
    }
  }
  return std::unexpected(gpu::GpuError{gpu::GpuErrorKind::includeNotFound, std::string{include}});
}

}  // namespace

GpuVideoShaderLibrary GpuVideoShaderLibrary::fromDirectory(std::filesystem::path directory) {
  auto library = std::make_shared<gpu::ShaderLibrary>(directory);
  return GpuVideoShaderLibrary([library](std::string_view path) { return library->load(path); }, std::move(directory));
}

GpuVideoShaderLibrary GpuVideoShaderLibrary::embedded() {
  return GpuVideoShaderLibrary(
      [](std::string_view path) -> std::expected<gpu::GlslSource, gpu::GpuError> {
        const auto& files = shaderLibraryEmbeddedFiles();
        const auto found = files.find(path);
        if (found == files.end()) {
          return std::unexpected(gpu::GpuError{gpu::GpuErrorKind::shaderFileNotFound, std::string{path}});
        }
        return gpu::expandGlslIncludes(found->second, path, shaderLibraryResolveEmbedded);
      },
      std::nullopt);
}

bool GpuVideoShaderLibrary::hasFile(std::string_view path) const { return loader_(path).has_value(); }

std::optional<std::string_view> GpuVideoShaderLibrary::kernelFile(std::string_view name) {
  if (name == "v210ToBiplanar422") return GpuVideoShaderFiles::v210;
  if (name == "uyvyToBiplanar") return GpuVideoShaderFiles::uyvy;
  if (name == "convertYUVToRGB") return GpuVideoShaderFiles::yuvToRGB;
  if (name == "applyEOTF") return GpuVideoShaderFiles::eotf;
  return std::nullopt;
}

bool GpuVideoShaderLibrary::hasFunction(std::string_view name) const {
  if (auto file = kernelFile(name)) return hasFile(*file);
  if (name == "previewQuadVertex") {
    auto vertex = loader_(GpuVideoShaderFiles::quadVertex);
    return vertex && vertex->text.find("previewQuadVertex") != std::string::npos;
  }
  auto fragment = loader_(GpuVideoShaderFiles::quadFragment);
  return fragment && fragment->text.find("vec4 " + std::string{name} + "()") != std::string::npos;
}

std::expected<gpu::GpuProgram, gpu::GpuError> GpuVideoShaderLibrary::compileKernel(
    std::string_view name, const std::vector<gpu::GlslDefine>& defines) const {
  const auto file = kernelFile(name);
  if (!file) return std::unexpected(gpu::GpuError{gpu::GpuErrorKind::invalidArgument, std::string{name}});
  auto source = loader_(*file);
  if (!source) return std::unexpected(source.error());
  return gpu::GpuProgram::compileCompute(gpu::withGlslDefines(std::move(*source), defines));
}

std::expected<gpu::GpuProgram, gpu::GpuError> GpuVideoShaderLibrary::compileQuad(
    std::string_view fragmentFunction, const std::vector<gpu::GlslDefine>& defines) const {
  auto vertex = loader_(GpuVideoShaderFiles::quadVertex);
  if (!vertex) return std::unexpected(vertex.error());
  auto fragment = loader_(GpuVideoShaderFiles::quadFragment);
  if (!fragment) return std::unexpected(fragment.error());
  std::vector<gpu::GlslDefine> fragmentDefines = defines;
  fragmentDefines.push_back({"QEL_FRAGMENT_FUNCTION", std::string{fragmentFunction}});
  return gpu::GpuProgram::compileGraphics(gpu::withGlslDefines(std::move(*vertex), defines),
                                          gpu::withGlslDefines(std::move(*fragment), fragmentDefines));
}

}  // namespace qel::media
