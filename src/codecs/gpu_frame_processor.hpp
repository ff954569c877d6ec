// Pixel-format conversion and scaling of pixel buffers: Y'CbCr sources
// (bi-planar 8/10-bit, '2vuy', 'yuvf', 'v210') to bi-planar Y'CbCr targets
// with range, depth and chroma-subsampling changes; RGB sources ('BGRA',
// 'RGhA', 'l10r') to bi-planar Y'CbCr with a chosen matrix and optional
// reduction; plane-wise scaling with chroma-sited resampling.
//
// The arithmetic is the frame-conversion kernels' (frame_conversion_kernels.hpp).
// Where a hardware GPU is present the kernels run as GL compute on the
// processor's own context and worker queue (GL has no zero-copy access to
// our buffers: planes are uploaded and read back). On a software renderer,
// or without any GL context, the CPU does the work: vectorised loops for the
// per-frame conversions and the reference kernels for the rest. Either way
// the outputs are the same, so `shared()` always exists.
//
// Every call is synchronous and answers null when the conversion is not
// possible (unsupported codes, sizes that do not fit the subsampling,
// interlaced pictures whose vertical chroma would change, an exhausted
// pool). Outputs come from the pixel-buffer pool manager and carry the
// source's propagated attachments plus the chroma siting (and, from RGB,
// the matrix) that the conversion gives them.
//
// Threads: any thread, several at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/frame_conversion_kernels.hpp"
#include "codecs/pixel_buffer_pool_manager.hpp"
#include "core/codec_vocabulary.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::platform::gpu {
class GpuCommandBuffer;
class GpuTextureLease;
enum class GpuTextureFormat : std::uint8_t;
}  // namespace qel::platform::gpu

namespace qel::codecs {

using PixelBufferRef = std::shared_ptr<platform::PixelBuffer>;

enum class GpuProcessorErrorKind : std::uint8_t {
  shaderNotFound,
  failedToCreateCommandQueue,
  failedToCreateTextureCache,
  gpu,  // the GPU layer's error, in `detail`
};

struct GpuProcessorError {
  GpuProcessorErrorKind kind = GpuProcessorErrorKind::gpu;
  std::string detail;  // the kernel name for shaderNotFound; the GPU layer's message for gpu

  // "Shader '<name>' not found", "Failed to create Metal command queue",
  // "Failed to create Metal texture cache", or the GPU layer's message.
  std::string description() const;
};

// A bi-planar Y'CbCr layout.
struct YuvLayout {
  std::uint32_t bitDepth = 8;
  bool fullRange = false;
  std::uint32_t horizontal = 2;  // chroma subsampling
  std::uint32_t vertical = 2;

  bool operator==(const YuvLayout&) const = default;
};

// Chroma siting in fractions of a luma sample pitch.
struct ChromaSiting {
  float x = 0;
  float y = 0.5f;
  bool operator==(const ChromaSiting&) const = default;
};

class GpuFrameProcessor {
 public:
  enum class Backend : std::uint8_t {
    automatic,  // GL compute on a hardware GPU, else the CPU
    cpu,
    gpu,  // GL compute whatever the renderer (tests on llvmpipe); fails without a context
  };

  struct Options {
    Backend backend = Backend::automatic;
    // Output pools; the process-wide manager when null.
    std::shared_ptr<PixelBufferPoolManager> pools;
    // 'l10r' unpacking always from bytes; by default from the
    // environment: "QEL_STREAMER_RGB10_COPY" exactly "1".
    std::optional<bool> rgb10Copy;
  };

  static std::expected<std::unique_ptr<GpuFrameProcessor>, GpuProcessorError> create(Options options);
  static std::expected<std::unique_ptr<GpuFrameProcessor>, GpuProcessorError> create() { return create(Options{}); }

  // The process-wide processor (automatic backend), made on first use.
  static GpuFrameProcessor& shared();

  ~GpuFrameProcessor();

  bool usesGpu() const { return usesGpu_; }
  // Whether 'l10r' is unpacked through the 10-bit texture path.
  bool usesRgb10SurfacePath() const { return !rgb10Copy_; }

  // Y'CbCr conversion at the source size; `range` overrides the range the
  // source's code states. May return the source itself (same code and range).
  PixelBufferRef convert(const PixelBufferRef& source, platform::FourCharCode target,
                         std::optional<core::SignalRange> range = std::nullopt);

  // RGB conversion with optional output size and optional prefiltered
  // chroma ('RGhA' at the output chroma size, for a source at the output size).
  PixelBufferRef convertRGB(const PixelBufferRef& source, platform::FourCharCode target,
                            core::VTMatrixCoefficients matrix, std::optional<int> width = std::nullopt,
                            std::optional<int> height = std::nullopt, const PixelBufferRef& chroma = nullptr);

  // The source at width × height in the target code (the source's code when
  // none): scaling and conversion as needed; RGB sources use BT.709.
  PixelBufferRef encodeConversion(const PixelBufferRef& source, int width, int height,
                                  std::optional<platform::FourCharCode> target = std::nullopt);

  PixelBufferRef unpackRGB10(const PixelBufferRef& source);
  PixelBufferRef copyPlanes(const PixelBufferRef& source, platform::FourCharCode target);
  PixelBufferRef makeOwnedCopy(const PixelBufferRef& source);

  // Plane-wise scaling: tent reduction (optionally into the target's chroma
  // subsampling) or bilinear enlargement. Equal sizes answer null.
  PixelBufferRef scale(const PixelBufferRef& source, int width, int height,
                       std::optional<platform::FourCharCode> target = std::nullopt);

  // Conveniences.
  PixelBufferRef convertTo420v(const PixelBufferRef& source);
  PixelBufferRef convertTo422v(const PixelBufferRef& source);
  PixelBufferRef convertTo420(const PixelBufferRef& source, bool fullRange);
  PixelBufferRef convertTo420x(const PixelBufferRef& source, bool fullRange);
  PixelBufferRef convertTo422(const PixelBufferRef& source, bool fullRange);
  PixelBufferRef convertToX420(const PixelBufferRef& source);
  PixelBufferRef convertToX422(const PixelBufferRef& source);
  PixelBufferRef convertYUV(const PixelBufferRef& source, platform::FourCharCode target);
  PixelBufferRef convertRGBTo420v(const PixelBufferRef& source, std::optional<int> width = std::nullopt,
                                  std::optional<int> height = std::nullopt);
  PixelBufferRef convertRGBTo444(const PixelBufferRef& source, bool fullRange);

  // ---- Command-buffer forms, for GPU callers whose frames stay on the GPU ----
  // These encode into the caller's command buffer and run in its context
  // (always as GLSL, on a software renderer too); the blocking calls above
  // are not involved.

  // A width × height texture in `format`, leased from a reuse list of the
  // buffer's context and returned when `buffer` completes; none for an
  // empty or oversized request or a committed buffer.
  std::optional<std::shared_ptr<platform::gpu::GpuTextureLease>> transientTexture(
      platform::gpu::GpuTextureFormat format, int width, int height, platform::gpu::GpuCommandBuffer& buffer);

  // Separable two-pass reduction of `source` (a float texture) into
  // `destination` (RGBA32F): a horizontal pass into a transient RGBA32F
  // texture of the destination's width and the source's height, then a
  // vertical pass, each axis sampled with the tent filter of the resampling
  // kernel as `horizontal` and `vertical` describe (see resampleAxis). False
  // when the transient texture cannot be leased or the destination is not
  // RGBA32F; a failure inside the passes fails the command buffer.
  bool reduce(const std::shared_ptr<platform::gpu::GpuTextureLease>& source,
              const std::shared_ptr<platform::gpu::GpuTextureLease>& destination, const ResampleAxis& horizontal,
              const ResampleAxis& vertical, platform::gpu::GpuCommandBuffer& buffer);

  // ---- Helpers shared with the playout side ----
  static std::optional<YuvLayout> yuvLayout(platform::FourCharCode code);
  static std::optional<platform::FourCharCode> biPlanarCode(const YuvLayout& layout);
  static bool dimensionsFit(std::int64_t width, std::int64_t height, std::uint32_t horizontal, std::uint32_t vertical);
  // scale, offset and limit of one resampling axis (mode 0).
  static ResampleAxis resampleAxis(double source, double destination, std::int64_t samples, double sourceStep,
                                   double destinationStep, double sourceSiting, double destinationSiting);
  static ChromaSiting chromaSiting(const platform::PixelBuffer& buffer);
  static void markLeftSitedChroma(platform::PixelBuffer& buffer, bool preservingVertical);
  static void markVerticallySubsampledChroma(platform::PixelBuffer& buffer);

 private:
  GpuFrameProcessor(std::unique_ptr<FrameKernels> kernels, bool usesGpu, std::shared_ptr<PixelBufferPoolManager> pools,
                    bool rgb10Copy);

  struct Encoding;
  PixelBufferRef encodeConversionOf(const Encoding& encoding);
  static bool prefilteredChroma(const Encoding& encoding, const ConversionParams& params,
                                std::optional<KernelImage>& texture1);
  bool reduceRgb(const Encoding& encoding, ConversionParams& params, std::optional<KernelImage>& texture0,
                 std::optional<KernelImage>& texture1);

  std::unique_ptr<FrameKernels> kernels_;
  const bool usesGpu_;
  const std::shared_ptr<PixelBufferPoolManager> pools_;
  const bool rgb10Copy_;
};

}  // namespace qel::codecs
