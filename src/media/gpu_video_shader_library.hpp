// Where the video renderer's programs come from, and how they are built.
//
// A library is a set of GLSL files (the renderer's kernels, the quad's
// vertex and fragment functions and what they include), read either from
// a shaders folder on disk or from the copies embedded in the binary at
// build time. GL links one entry point per program, so each kernel is a
// file of its own and each fragment function a define over the quad's
// fragment file.
//
// Threads: building needs the renderer's context current (its queue's
// thread); the result is then read by recording threads once published.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpu/glsl_source.hpp"
#include "platform/gpu/gpu_error.hpp"
#include "platform/gpu/gpu_program.hpp"

namespace spdlog {
class logger;
}

namespace qel::media {

struct GpuVideoShaderFiles {
  static constexpr std::string_view v210 = "media/v210_to_biplanar422.comp";
  static constexpr std::string_view uyvy = "media/uyvy_to_biplanar.comp";
  static constexpr std::string_view yuvToRGB = "media/convert_yuv_to_rgb.comp";
  static constexpr std::string_view eotf = "media/apply_eotf.comp";
  static constexpr std::string_view quadVertex = "media/preview_quad.vert";
  static constexpr std::string_view quadFragment = "media/preview_quad.frag";
};

class GpuVideoShaderLibrary {
 public:
  using Loader = std::function<std::expected<platform::gpu::GlslSource, platform::gpu::GpuError>(std::string_view)>;

  // The files of a shaders folder.
  static GpuVideoShaderLibrary fromDirectory(std::filesystem::path directory);
  // The copies embedded at build time.
  static GpuVideoShaderLibrary embedded();

  // Whether a file is there and readable.
  bool hasFile(std::string_view path) const;
  // Whether the library defines the named kernel or quad function.
  bool hasFunction(std::string_view name) const;
  std::expected<platform::gpu::GpuProgram, platform::gpu::GpuError> compileKernel(
      std::string_view name, const std::vector<platform::gpu::GlslDefine>& defines) const;
  std::expected<platform::gpu::GpuProgram, platform::gpu::GpuError> compileQuad(
      std::string_view fragmentFunction, const std::vector<platform::gpu::GlslDefine>& defines) const;
  // The top-level entries of the folder, for the log; none for the
  // embedded library.
  std::optional<std::filesystem::path> directory() const { return directory_; }

 private:
  GpuVideoShaderLibrary(Loader loader, std::optional<std::filesystem::path> directory)
      : loader_(std::move(loader)), directory_(std::move(directory)) {}
  static std::optional<std::string_view> kernelFile(std::string_view name);

  Loader loader_;
  std::optional<std::filesystem::path> directory_;
};

}  // namespace qel::media
