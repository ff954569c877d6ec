// The frame-conversion kernels on OpenGL compute, from the GLSL programs in
// resources/shaders/frame_conversion.
//
// OpenGL gives no zero-copy access to our pixel buffers: every call uploads
// its inputs as textures or storage buffers, runs the program and reads the
// results back. The kernels own their context, which lives on one worker
// queue; every call hops to it and waits, so callers on any thread may use
// the kernels at once (their work runs one call at a time).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "codecs/frame_conversion_kernels.hpp"
#include "platform/gpu/gpu_error.hpp"

namespace qel::codecs {

class GlFrameKernels final : public FrameKernels {
 public:
  // Makes a headless context on the worker and compiles the five programs.
  // Errors: the GPU layer's (no display, no 4.3 context, a compile error,
  // GL_ARB_gpu_shader_int64 missing, a shader file missing).
  static std::expected<std::unique_ptr<GlFrameKernels>, platform::gpu::GpuError> create();

  ~GlFrameKernels() override;

  // GL_RENDERER of the context ("llvmpipe (LLVM 15.0.6, 256 bits)" ...).
  const std::string& renderer() const;
  // Mesa's software renderers: llvmpipe, softpipe, swrast.
  bool isSoftwareRenderer() const;

  std::optional<ConvertedPlanes> convertSamples(const ConversionParams& params,
                                                const ConvertSamplesInputs& inputs) override;
  std::optional<KernelImage> resample(const KernelImage& input, int outWidth, int outHeight,
                                      const ResampleAxis& horizontal, const ResampleAxis& vertical) override;
  std::optional<KernelImage> scaleSamples(const KernelImage& input, int outWidth, int outHeight, bool tenBit) override;
  std::optional<KernelImage> unpackRgb10(std::span<const std::uint8_t> bytes, std::uint32_t rowBytes, int width,
                                         int height) override;
  std::optional<KernelImage> unpackRgb10Surface(const KernelImage& surface) override;

 private:
  struct Worker;
  explicit GlFrameKernels(std::unique_ptr<Worker> worker);
  std::unique_ptr<Worker> worker_;
};

}  // namespace qel::codecs
