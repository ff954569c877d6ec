// The output converter's pixel work as OpenGL 4.3 compute kernels
// (resources/shaders/decklink, one file a kernel), with the same results as
// the CPU back end: pass-through packs and patterns to the bit, the colour
// transform and the RGB conversions within a code (float arithmetic on the
// GPU may round differently).
//
// The kernels run on one worker queue of their own, with its own headless
// context; a call from any thread records a command buffer, commits it and
// waits for its fence, as the card's callers wait for the GPU. Source planes
// are uploaded as textures per call; packed rows are written to a storage
// buffer kept for the largest frame seen and copied once into the caller's
// destination.
//
// A missing optional kernel hands its operation to a CPU back end made on
// first need (logged once), so an incomplete shader folder costs speed, not
// output.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "capture/decklink/gpu_converter_backend.hpp"
#include "platform/gpu/gpu_context.hpp"
#include "platform/gpu/gpu_error.hpp"

namespace qel::platform::gpu {
class GpuCommandQueue;
}

namespace qel::capture {

class CpuConverterBackend;

// The grid of a pack kernel, in invocations: one per 16-byte group of six
// pixels ('v210'), per word ('2vuy', 'r210'), across a row of rowBytes
// rounded up to whole words, times the rows.
struct PackGrid {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PackGrid&) const = default;
};
PackGrid packGrid(PackFormat format, std::size_t rowBytes, std::uint32_t height);

class GlConverterBackend final : public GpuConverterBackend {
 public:
  struct Options {
    // The shaders folder (holding decklink/); ShaderLibrary::locate() when
    // absent.
    std::optional<std::filesystem::path> shadersDirectory;
    // Give up, before compiling anything, when the context's renderer is a
    // software one (the CPU back end is faster there).
    bool refuseSoftwareRenderer = false;
    // A context whose objects the worker's context shares.
    const platform::gpu::GpuContext* shareWith = nullptr;
  };

  // Makes the worker and its kernels, logging each step's failure or
  // warning with the converter's texts. Errors: the context's, the shader
  // library's, a required kernel's, or unsupported for a refused software
  // renderer.
  static std::expected<std::unique_ptr<GlConverterBackend>, platform::gpu::GpuError> create(const Options& options);

  ~GlConverterBackend() override;
  GlConverterBackend(const GlConverterBackend&) = delete;
  GlConverterBackend& operator=(const GlConverterBackend&) = delete;

  // GL_RENDERER of the worker's context.
  const std::string& renderer() const;
  static bool isSoftwareRenderer(std::string_view renderer);

  std::string deviceDescription() const override;
  ConverterKernels kernels() const override;
  bool isGpu() const override { return true; }

  bool pack(PackFormat format, const platform::PixelBuffer& source, const PackParams& params,
            std::span<std::uint8_t> destination, std::size_t rowBytes) override;
  bool generatePattern(const TestPatternParams& params, platform::PixelBuffer& output) override;
  bool rgb10ToYUV444(const platform::PixelBuffer& source, platform::PixelBuffer& output, bool useHDR,
                     bool fullRange) override;
  bool rgb8ToYUV444(const platform::PixelBuffer& source, platform::PixelBuffer& output, bool useHDR,
                    bool fullRange) override;
  bool r12bToYUV444(std::span<const std::uint8_t> source, const R12BParams& params, platform::PixelBuffer& output,
                    bool useHDR, bool fullRange) override;

  // Makes the next `count` dispatches fail as a GL error would (tests of
  // the failure path).
  void failDispatchesForTesting(int count) { injectedFailures_.store(count); }

  struct Kernels;

 private:
  GlConverterBackend(std::shared_ptr<platform::gpu::GpuCommandQueue> queue, std::unique_ptr<Kernels> kernels);

  // The CPU back end for an operation whose kernel is missing, made on
  // first need; the first fallback of each kernel is logged.
  CpuConverterBackend& fallback(std::string_view kernel);
  // Records `work` in a command buffer, commits it and waits; false when
  // any command failed.
  bool runCommands(const std::function<std::expected<void, platform::gpu::GpuError>()>& work);
  std::expected<void, platform::gpu::GpuError> injectedFailure();

  std::shared_ptr<platform::gpu::GpuCommandQueue> queue_;
  // Programs and the pack buffer: touched only on the worker's thread.
  std::unique_ptr<Kernels> kernels_;
  std::string renderer_;
  std::atomic<int> injectedFailures_{0};

  std::once_flag fallbackOnce_;
  std::unique_ptr<CpuConverterBackend> fallback_;
  std::mutex fallbackLogMutex_;           // a leaf: guards fallbackLogged_ only
  std::set<std::string> fallbackLogged_;  // kernels whose fallback was logged
};

}  // namespace qel::capture
