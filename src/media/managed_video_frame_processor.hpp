// ManagedVideoFrameProcessor: the GPU colour-management engine for frames
// whose colour must be converted exactly: professional outputs, graded
// playback, the output grader and the sending side's encoder input.
//
// Every conversion happens in linear light: decode the source (Y'CbCr with
// its matrix and range, chroma reconstructed at each luma position from its
// siting, transfer to light, HLG OOTF), move to the target primaries,
// resize in light (reduction through a linear texture and the separable
// filter; enlargement bilinear in one pass), optionally tone-map HDR to SDR
// with BT.2390, apply the HLG inverse OOTF where the target needs it, encode
// with the target transfer, then grade (ASC CDL, 3D LUT) in target code
// values. The result is an 'RGhA' picture of target code values, which
// stays on the GPU until CPU code asks for its bytes
// (GpuRenderedPicture::pixels), so graded playback never round-trips.
//
// The kernels are GLSL compute (resources/shaders/managed_colour) and always
// run on the GPU, on a software renderer too; managed_colour_reference.hpp
// is their CPU reference.
//
// Contexts: the processor owns a headless GL context on its own worker
// (sharing objects with the renderer's context when one is given), where
// entry points without a command buffer run and wait. With a caller's
// command buffer (the renderer's), the work is encoded into it and runs in
// the caller's context; the caller commits.
//
// Threads: any thread, several at once. Only the LUT cache is mutable; its
// lock is held for the whole lookup, validation, upload and replacement.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "codecs/gpu_frame_processor.hpp"
#include "codecs/pixel_buffer_pool_manager.hpp"
#include "color/color_configuration.hpp"
#include "color/cube_lut.hpp"
#include "color/managed_frame_validation.hpp"
#include "color/video_processing_settings.hpp"
#include "core/codec_vocabulary.hpp"
#include "core/video_encoder_config.hpp"
#include "media/managed_colour_params.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_context.hpp"
#include "platform/gpu/gpu_pixel_planes.hpp"
#include "platform/gpu/gpu_texture_3d.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::media {

using PixelBufferRef = std::shared_ptr<platform::PixelBuffer>;
using color::ManagedVideoProcessingError;

// The pictures renderManaged produces.
struct ManagedFrames {
  std::shared_ptr<platform::gpu::GpuRenderedPicture> frame;
  // Only when the frame was reduced and a target factor is not 1.
  std::shared_ptr<platform::gpu::GpuRenderedPicture> chroma;
};

// A source format's layout as the kernels read it.
struct ManagedPlaneLayout {
  std::uint32_t depth = 8;
  std::uint32_t horizontal = 1;
  std::uint32_t vertical = 1;
  bool operator==(const ManagedPlaneLayout&) const = default;
};

class ManagedVideoFrameProcessor {
 public:
  using Params = ManagedColourParams;
  template <class T>
  using Result = std::expected<T, ManagedVideoProcessingError>;

  struct Options {
    // The renderer's context, whose objects the processor's context shares.
    const platform::gpu::GpuContext* shareWith = nullptr;
    // The shared pool manager when null.
    std::shared_ptr<codecs::PixelBufferPoolManager> pools;
    // The shared frame-conversion service when null.
    codecs::GpuFrameProcessor* pixels = nullptr;
  };

  // Errors: processingFailed with the GL layer's message (no context, a
  // shader that does not compile), ("LUT texture").
  static Result<std::shared_ptr<ManagedVideoFrameProcessor>> create(const Options& options);

  // The process-wide instance, made on first use; null when no OpenGL 4.3
  // context can be made (the construction error is dropped).
  static std::shared_ptr<ManagedVideoFrameProcessor> shared();
  // The renderer's context for the shared instance to share objects with;
  // effective only before the first shared().
  static void setSharedRendererContext(const platform::gpu::GpuContext* context);

  ~ManagedVideoFrameProcessor();
  ManagedVideoFrameProcessor(const ManagedVideoFrameProcessor&) = delete;
  ManagedVideoFrameProcessor& operator=(const ManagedVideoFrameProcessor&) = delete;

  // ---- Core conversion ----

  // The source from `source` to `target` colour at width × height, with the
  // target's chroma factors. Without a command buffer: runs on the worker
  // and waits. With one: encodes into it and returns at once (its completed
  // handlers keep every per-frame object alive); the caller commits.
  Result<ManagedFrames> renderManaged(const PixelBufferRef& buffer, const core::VideoColorContract& source,
                                      const core::VideoColorContract& target,
                                      const color::VideoProcessingSettings& settings, bool grade, int width, int height,
                                      int horizontalFactor, int verticalFactor,
                                      const std::shared_ptr<platform::gpu::GpuCommandBuffer>& commandBuffer = nullptr);

  static Result<core::VideoColorContract> resolveSourceColor(const platform::PixelBuffer& buffer,
                                                             const color::VideoProcessingSettings& settings);
  // The same contract as its packed value.
  static Result<std::uint32_t> resolveSourceColorPacked(const platform::PixelBuffer& buffer,
                                                        const color::VideoProcessingSettings& settings);
  static Result<void> validate(const color::VideoProcessingSettings& settings);
  // The 3D texture of a LUT (the 2×2×2 identity without one), uploaded once
  // per distinct sample storage. Errors: invalidSettings ("nonfinite LUT
  // sample"), processingFailed ("LUT allocation").
  Result<std::shared_ptr<platform::gpu::GpuTexture3D>> lutTexture(const color::CubeLUT* lut);
  // '2vuy'/'yuvf' to '422v'/'422f', 'v210' to 'x422'/'xf22' (by fullRange);
  // other formats unchanged.
  Result<PixelBufferRef> unpackPackedYUV(const PixelBufferRef& buffer, bool fullRange);
  static Result<ManagedPlaneLayout> planeLayout(platform::FourCharCode pixelFormat);
  // What renderManaged fills before its passes (exposed for the reference
  // tests). Errors: those of steps 5 and 8 of the conversion.
  Result<Params> makeParams(const platform::PixelBuffer& unpacked, const platform::PixelBuffer& original,
                            const core::VideoColorContract& source, const core::VideoColorContract& target,
                            const color::VideoProcessingSettings& settings, bool grade) const;

  // ---- Entry points for encoders, outputs and graded playback ----

  // The buffer in the configuration's format, size and colour.
  Result<PixelBufferRef> processFrame(const PixelBufferRef& buffer, const core::VideoEncoderConfig& config,
                                      const color::VideoProcessingSettings& settings);
  // The output recipe through the shared processor.
  static Result<PixelBufferRef> processFrame(const PixelBufferRef& buffer, const core::VideoEncoderConfig& config,
                                             std::optional<core::SignalRange> range,
                                             std::optional<core::VideoColorContract> sourceOverride);
  static Result<std::pair<PixelBufferRef, core::VideoColorContract>> prepareForOutput(
      const PixelBufferRef& buffer, const core::VideoColorContract& target, std::optional<core::SignalRange> range,
      std::optional<core::VideoColorContract> sourceOverride, std::optional<core::BitDepth> bitDepth);
  // BT.709 full-range code values with the LUT applied, encoded into the
  // renderer's command buffer.
  Result<std::shared_ptr<platform::gpu::GpuRenderedPicture>> gradedPlaybackFrame(
      const PixelBufferRef& buffer, const color::CubeLUT& lut, std::optional<core::SignalRange> levels,
      std::optional<std::uint32_t> fallbackPeak, const std::shared_ptr<platform::gpu::GpuCommandBuffer>& commandBuffer);
  // An 'RGhA' frame of the source size in the target colour.
  Result<std::shared_ptr<platform::gpu::GpuRenderedPicture>> processFrame(
      const PixelBufferRef& buffer, const core::VideoColorContract& target,
      const color::VideoProcessingSettings& settings);

  static float sourcePeakNits(const platform::PixelBuffer& buffer, std::optional<std::uint32_t> fallback);
  static PixelBufferRef normalizeHDRFrame(const PixelBufferRef& buffer,
                                          const std::optional<color::ColorConfiguration>& configuration,
                                          std::optional<core::SignalRange> range);
  static PixelBufferRef conformRange(const PixelBufferRef& buffer, std::optional<core::SignalRange> range);
  static core::VideoEncoderConfig hdrNormalizationConfig(const core::VideoColorContract& contract,
                                                         platform::FourCharCode pixelFormat, int width, int height);

  // The worker's queue: command buffers for work that brings none.
  platform::gpu::GpuCommandQueue& queue() const { return *queue_; }
  codecs::GpuFrameProcessor& pixels() const { return *pixels_; }

  struct Token {};
  ManagedVideoFrameProcessor(Token, std::shared_ptr<platform::gpu::GpuCommandQueue> queue,
                             std::shared_ptr<codecs::PixelBufferPoolManager> pools, codecs::GpuFrameProcessor* pixels);

 private:
  struct Programs;
  // The two kernels of a queue's context, compiled on first use there
  // (kept by the queue, see GpuCommandQueue::localObject).
  static std::expected<Programs*, platform::gpu::GpuError> programsFor(platform::gpu::GpuCommandQueue& queue);
  Result<void> prepareOnWorker();

  const std::shared_ptr<platform::gpu::GpuCommandQueue> queue_;
  const std::shared_ptr<codecs::PixelBufferPoolManager> pools_;
  codecs::GpuFrameProcessor* const pixels_;
  std::shared_ptr<platform::gpu::GpuTexture3D> identityLUT_;  // set once at construction

  std::mutex lutLock_;
  // The last LUT uploaded (its samples' storage keeps the identity valid)
  // and its texture; guarded by lutLock_.
  std::optional<std::pair<color::CubeLUT, std::shared_ptr<platform::gpu::GpuTexture3D>>> cachedLUT_;
};

}  // namespace qel::media
