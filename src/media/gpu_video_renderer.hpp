// The player's video renderer: shows decoded frames on a video view port
// with the right colour set-up, converting, tone-mapping and placing each
// picture on the GPU.
//
// Architecture:
// - Construction makes a command queue with its own context in the view's
//   share group and returns at once; the shader programs compile on that
//   queue's thread. Until they have compiled (pipelinesReady()), the render
//   path draws nothing. Shaders come from resources/shaders/media (found by
//   ShaderLibrary::locate), with copies embedded in the binary behind them;
//   when neither compiles the renderer stays alive and draws nothing.
// - Setters never render: they store a value under the right lock and
//   invalidate the part of the render record it affects (the rendered
//   colour contract, the last rendered view port, the frame generation), so
//   the next draw does the work.
// - The presentation colour plan (presentation_color_plan.hpp) decides the
//   view port's colour space and pixel format, HDR output and the shaders'
//   transfer code; configurePresentation records the decision.
// - renderGpuPath records one frame's GPU work into a command buffer: plane
//   uploads into textures from a reuse list, an optional compute pass, and
//   one quad drawn into the drawable's texture.
//
// - Frames reach the renderer through submit(), which only stores the latest
//   one. The view's draw (render) shows it, or, while a view has handed its
//   surface over (beginArrivalPresentation), the arrival presenter shows it
//   at once on its own serial queue. Each frame generation is presented
//   once, by one of the two.
// - A command buffer records work and runs it only at commit, so a frame a
//   presenter abandons (superseded, failed render) runs nothing and
//   presents nothing; its frame resources are finished and its in-flight
//   slot returned once.
// - Review captures (captureReviewFrame) are requests on the main loop that
//   the next draw serves by copying its drawable on the GPU.
//
// Locks, outermost first (media_lock_ranks.hpp): drawable, render, then one
// of pipeline state or scope state, and the buffer lock innermost. The
// presenters hold the drawable lock for a whole attempt, so a draw and an
// arrival presentation never encode at the same time; the render lock is
// taken for each step of an attempt, since the render path's helpers take it
// themselves.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "color/color_configuration.hpp"
#include "color/hdr_display_manager.hpp"
#include "color/scopes/video_scope_settings.hpp"
#include "color/video_gamut_transform.hpp"
#include "core/codec_vocabulary.hpp"
#include "media/gpu_video_render_params.hpp"
#include "core/captured_session_review_frame.hpp"
#include "media/media_lock_ranks.hpp"
#include "media/native_playback_lut.hpp"
#include "media/presentation_color_plan.hpp"
#include "media/review_capture_error.hpp"
#include "media/video_presentation_cadence.hpp"
#include "media/scopes/video_scope_engine.hpp"
#include "media/video_view_port.hpp"
#include "media/viewer_color_profile.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/glsl_source.hpp"
#include "platform/gpu/gpu_transient_textures.hpp"
#include "platform/data/uuid.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::platform::image {
class GpuImageRenderer;
class Image;
}  // namespace qel::platform::image

namespace spdlog {
class logger;
}

namespace qel::platform {
class Clocks;
class RunLoop;
class SerialQueue;
}  // namespace qel::platform

namespace qel::media {

// Keeps what one frame's GPU work reads alive until the work has finished,
// and runs the frame's cleanups once.
class FrameResources {
 public:
  std::vector<std::shared_ptr<platform::gpu::GpuTextureLease>> textures;
  std::vector<std::shared_ptr<const void>> buffers;

  // Runs `cleanup` at finish(), or at once when finish() has run.
  void addCompletionCleanup(std::function<void()> cleanup);
  // Runs the cleanups in the order they were added, once.
  void finish();

 private:
  std::mutex cleanupLock_;
  std::vector<std::function<void()>> completionCleanups_;  // guarded by cleanupLock_
  bool didFinish_ = false;                                 // guarded by cleanupLock_
};

// What a frame that wants scopes carries from its encoding to delivery.
class ScopeDelivery {
 public:
  using FrameCallback = std::function<void(const color::VideoScopeFrame&)>;
  using WaveformCallback = std::function<void(const color::ScopeWaveformSnapshot&)>;

  ScopeDelivery(FrameCallback onFrame, WaveformCallback onLegacyWaveform, std::shared_ptr<platform::SerialQueue> queue);
  void attach(std::shared_ptr<VideoScopeJob> job);
  void markUnavailable();
  void markHandled();
  bool handled() const;
  // From the command buffer's completion (success false for a failed render).
  void finish(bool success);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<VideoScopeJob> job_;  // guarded by lock_
  bool unavailable_ = false;            // guarded by lock_
  bool handledStorage_ = false;         // guarded by lock_
  const FrameCallback onFrame_;
  const WaveformCallback onLegacyWaveform_;
  const std::shared_ptr<platform::SerialQueue> queue_;
};

struct ScopeRequest {
  color::VideoScopeSettings settings;
  std::uint64_t generation = 0;
  std::shared_ptr<ScopeDelivery> delivery;
};

class ManagedVideoFrameProcessor;

// Compiled programs; one per kernel, one per (fragment function, target).
struct GpuVideoPipelines;

class GpuVideoRenderer : public std::enable_shared_from_this<GpuVideoRenderer> {
 public:
  using QueueFactory =
      std::function<std::expected<std::shared_ptr<platform::gpu::GpuCommandQueue>, platform::gpu::GpuError>(
          const platform::gpu::GpuContext*)>;

  struct Options {
    // The view's context: the renderer's context shares its objects.
    const platform::gpu::GpuContext* shareWith = nullptr;
    bool measuresPresentationCadence = true;
    DownscaleFilter downscaleFilter = DownscaleFilter::bilinear;
    // Default: the GPU scope engine, on the renderer's queue and clocks.
    std::shared_ptr<VideoScopeEngine> scopeEngine{};
    // Where the default scope engine prepares; default its own queue.
    std::shared_ptr<platform::RunLoop> scopePrepareLoop{};
    color::HDRDisplayManager::MainScreen mainScreen{};
    // Where the shader files are; default ShaderLibrary::locate().
    std::optional<std::filesystem::path> shaderDirectory{};
    // Whether the embedded copies stand behind the files.
    bool embeddedShaders = true;
    // Makes the command queue; default a worker queue sharing `shareWith`.
    QueueFactory makeQueue{};
    // What presentation times, deferrals and scope sampling are measured on
    // (host seconds); default the system's clocks.
    const platform::Clocks* clocks = nullptr;
    // Where the arrival presenter runs; default a serial queue labelled
    // "qel.media.arrival-present". Tests give a ManualExecutor.
    std::shared_ptr<platform::RunLoop> arrivalQueue{};
    // The loop of the thread that owns the view (the "main thread"): review
    // capture requests, their time-outs and completions run on it. Must
    // outlive the renderer's pending captures; none: captures are
    // unavailable.
    platform::RunLoop* mainLoop = nullptr;
    // The colour processor of graded playback; default one made on first
    // use, sharing objects with the renderer's context.
    std::function<std::shared_ptr<ManagedVideoFrameProcessor>()> gradedPlaybackProcessor{};
  };

  using PresentedCallback = std::function<void(double presentedTime)>;
  using ReviewCaptureResult = std::expected<core::CapturedSessionReviewFrame, std::error_code>;
  // What the last render submitted, for the view's colour bookkeeping.
  struct SubmittedColor {
    color::TransferFunction transfer = color::TransferFunction::srgb;
    std::optional<core::VideoColorContract> input;
    ShaderPath shader;
    friend bool operator==(const SubmittedColor&, const SubmittedColor&) = default;
  };
  struct FrameGeometry {
    int width = 0;
    int height = 0;
    platform::FourCharCode pixelFormat = 0;
    std::size_t planeCount = 0;
    std::vector<std::size_t> bytesPerRow;
  };

  // No renderer when no GL context can be made (nothing is logged).
  static std::shared_ptr<GpuVideoRenderer> create(Options options);
  ~GpuVideoRenderer();
  GpuVideoRenderer(const GpuVideoRenderer&) = delete;
  GpuVideoRenderer& operator=(const GpuVideoRenderer&) = delete;

  const std::shared_ptr<platform::gpu::GpuCommandQueue>& commandQueue() const { return queue_; }
  color::HDRDisplayManager& hdrDisplayManager() { return *hdrDisplayManager_; }
  VideoScopeEngine& scopeEngine() { return *scopeEngine_; }

  // ---- Pipelines ----
  bool pipelinesReady() const;
  // Blocks until the background compilation has ended (tests, benchmarks).
  void waitForPipelines() const;
  static std::vector<platform::gpu::GlslDefine> compileOptions(DownscaleFilter filter);
  // Which programs exist, for the path choice.
  struct PipelineSet {
    bool v210 = false, uyvy = false, yuvToRGB = false, eotf = false;
    bool quadSDR = false, quadHDR = false, quadColorManaged = false, quad10Bit = false;
    bool yuvSDR = false, yuvHDR = false, yuv10Bit = false;
  };
  PipelineSet pipelineSet() const;
  // Test hook: renders act as if these programs were missing, to reach the
  // fallback paths.
  void disablePipelines(const PipelineSet& disabled);

  // What the shaders are told about colour, as the presentation
  // configuration leaves it; set directly by the image path's linear render
  // and by tests.
  struct ShaderColourState {
    color::TransferFunction currentTransfer = color::TransferFunction::srgb;
    bool isHDROutput = false;
    std::optional<std::uint32_t> presentationTransferID;
    color::Matrix3x3f displayGamut = identityGamut();
    std::array<float, 3> sourceLuma{0.2627f, 0.6780f, 0.0593f};
    float toneMapSourcePeakNits = 1000.0f;
  };
  ShaderColourState shaderColourState() const;
  void setShaderColourState(const ShaderColourState& state);

  // ---- Frames in flight ----
  // Takes one of three slots without waiting; false when all are taken.
  bool tryAcquireFrameSlot();
  void releaseFrameSlot();

  // ---- Settings ----
  // The preview grade: a LUT cube, or a filter on images of the image
  // layer (one or the other).
  using ImageFilterFunction = std::function<std::optional<platform::image::Image>(const platform::image::Image&)>;
  void setLUT(std::shared_ptr<const NativePlaybackLUT> lut);
  void setLUTFilter(ImageFilterFunction filter);
  std::shared_ptr<const NativePlaybackLUT> lut() const;
  ImageFilterFunction lutFilter() const;
  void setSignalRangeOverride(std::optional<core::SignalRange> range);
  std::optional<core::SignalRange> signalRangeOverride() const;
  void setViewerColorProfile(ViewerColorProfile profile);
  ViewerColorProfile viewerColorProfile() const;
  void setFollowsInputColorContract(bool follows);
  bool followsInputColorContract() const;
  void configureHDR(color::TransferFunction transfer, platform::PresentationLayer& layer,
                    const color::HDRMetadata& hdrMetadata);
  bool configureHDR(std::optional<std::string_view> transferName, platform::PresentationLayer& layer);
  bool managesDrawablePixelFormat() const;

  void setScopeSettings(const color::VideoScopeSettings& settings);
  color::VideoScopeSettings scopeSettings() const;
  bool scopesEnabled() const;
  void setScopesEnabled(bool enabled);
  void resetScopeLightMaximums();
  void resetScopeState();
  void setScopeStreamPrimaries(std::optional<core::VTColorPrimaries> primaries);
  void setOnScopeFrame(ScopeDelivery::FrameCallback callback);
  void setOnScopeWaveform(ScopeDelivery::WaveformCallback callback);
  void setOnScopePixelFormat(std::function<void(platform::FourCharCode)> callback);
  // Tells the pixel-format callback when the rendered format changed.
  void notifyScopePixelFormat(platform::FourCharCode pixelFormat);
  // A scope request for a frame of `generation`, with the callbacks of now;
  // none while no scope is visible.
  std::optional<ScopeRequest> makeScopeRequest(std::uint64_t generation);
  std::optional<color::VideoScopeSignal> scopeSignal(const platform::PixelBuffer& buffer);
  // Waits until scope deliveries handed to the delivery queue have run.
  void flushScopeDeliveries();

  // ---- Presentation configuration ----
  core::VideoColorContract frameContract(const platform::PixelBuffer& buffer) const;
  bool usesHDROutput(const core::VideoColorContract& contract, bool force) const;
  std::optional<std::vector<std::uint8_t>> masteringData(const platform::PixelBuffer& buffer,
                                                         const core::VideoColorContract& contract) const;
  bool needsPresentationConfiguration(const core::VideoColorContract& contract, bool hdr,
                                      const std::optional<std::vector<std::uint8_t>>& masteringData,
                                      const std::optional<platform::ColorSpace>& nativeColorSpace,
                                      VideoViewPort& viewPort) const;
  bool configurePresentation(const core::VideoColorContract& contract, bool hdr, const platform::PixelBuffer& buffer,
                             VideoViewPort& viewPort, const std::optional<platform::ColorSpace>& nativeColorSpace,
                             bool referenceMode, bool gradingPlayback,
                             const std::optional<std::vector<std::uint8_t>>& masteringData);
  bool arrivalConfigurationMatches(const platform::PixelBuffer& buffer, platform::PresentationLayer& layer) const;

  // ---- Render path ----
  // Encodes one frame into the drawable's texture. None when nothing usable
  // was encoded (unsupported format, missing programs).
  std::optional<ShaderPath> renderGpuPath(const std::shared_ptr<platform::PixelBuffer>& buffer,
                                          const VideoDrawable& target, double viewportInset,
                                          platform::gpu::GpuCommandBuffer& commandBuffer, FrameResources& resources,
                                          const std::optional<ScopeRequest>& scopes);
  ConvertParamsStruct makeConvertParams(const platform::PixelBuffer& buffer, std::uint32_t width, std::uint32_t height,
                                        bool isFullRange);
  // The image path of a graded preview: the frame through the image layer
  // (the cube or the filter), fitted into the drawable in the configured
  // colour space. False when nothing was encoded.
  bool renderImagePath(const std::shared_ptr<platform::PixelBuffer>& buffer, const VideoDrawable& target,
                       platform::gpu::GpuCommandBuffer& commandBuffer, FrameResources& resources);
  // An HDR frame tone-mapped to SDR by the render path, as extended linear
  // sRGB (1 = SDR white).
  std::optional<platform::image::Image> linearizedSDRImage(const std::shared_ptr<platform::PixelBuffer>& buffer,
                                                           const core::VideoColorContract& contract);

  // Counts a render; every 300th flushes the plane texture reuse list.
  void noteRenderStarted();

  // ---- Frame submission and arrival presentation ----
  // The view model's per-tick call: keeps `buffer` as the latest frame and,
  // while arrival presentation is on, has it presented. Times are host
  // seconds, intervals milliseconds. Never renders, never waits; any thread.
  void submit(std::shared_ptr<platform::PixelBuffer> buffer, bool arrival = false,
              std::optional<double> targetTime = std::nullopt, std::optional<double> presentationTime = std::nullopt,
              std::optional<std::uint64_t> sourceTimestampUs = std::nullopt, double maximumDeferralMs = 0,
              double leadMs = 0, std::optional<double> nominalIntervalMs = std::nullopt,
              PresentedCallback onPresented = nullptr);
  // `view` presents on arrival until endArrivalPresentation(view). The
  // renderer keeps it weakly.
  void beginArrivalPresentation(const std::shared_ptr<VideoViewPort>& view);
  void endArrivalPresentation(const std::shared_ptr<VideoViewPort>& view);
  // The arrival presenter; runs only on the arrival queue.
  void presentLatestFrameOnArrival();
  // From a drawable's presented handler: tells `onPresented`, then records
  // the picture in the cadence (when the renderer is alive and a frame
  // record is given).
  static void measurePresentation(const std::weak_ptr<GpuVideoRenderer>& renderer, double presentedTime,
                                  const std::shared_ptr<VideoPresentationCadence::Frame>& frame, bool onMainActor,
                                  std::optional<VideoDisplayTick> tick, const PresentedCallback& onPresented);
  // Forgets the frame on hand and the render record (a new stream: true;
  // playback torn down: false, which also clears the cadence's totals).
  void resetPresentation(bool keepingStatistics = true);
  void recordSubmittedColor(ShaderPath shader, std::optional<core::VideoColorContract> contract,
                            platform::FourCharCode pixelFormatType);
  // The refresh the next draw is for (the display link's); none: present
  // as soon as possible.
  void setDisplayTick(std::optional<VideoDisplayTick> tick);

  // Readers, each under the buffer lock.
  std::uint64_t presentedFrameTotal() const;
  CadenceWindow takeCadenceWindow();
  PresentedFrameIntervals presentedIntervals() const;
  // Seconds since the last presented picture; none before the first.
  std::optional<double> secondsSinceLastPresentedFrame() const;
  std::optional<FrameGeometry> currentFrameGeometry() const;
  void beginCadenceSource();
  void beginCadenceSource(double connectionStartedAt);
  // Readers of the render record, under the render lock.
  std::optional<DrawableSize> lastRenderedDrawableSize(const VideoViewPort& view) const;
  std::optional<SubmittedColor> submittedColor() const;
  std::optional<color::TransferFunction> submittedTransfer() const;
  std::uint64_t arrivalPresentedCount() const;
  std::uint64_t arrivalDeclinedCount() const;
  std::uint64_t lastRenderedGeneration() const;

  // ---- Review capture requests (main loop only) ----
  // The next draw's picture as a review still. Await it on the main loop
  // (a request from another thread fails at once as unavailable).
  // Fails with ReviewCaptureError::unavailable (a request already pending,
  // no draw within 3 s, a copy or encoding that failed), sourceChanged (the
  // presentation was reset meanwhile), tooLarge, or, when the awaiting
  // operation is cancelled through its cancellation slot,
  // asio::error::operation_aborted.
  asio::awaitable<ReviewCaptureResult> captureReviewFrame();
  // Completes the pending request `id` (nothing when another or none is
  // pending).
  void finishReviewCapture(const platform::Uuid& id, ReviewCaptureResult result);
  bool reviewCapturePending() const;
  // Waits until stills handed to the encoder have been encoded (their
  // results are then posted to the main loop).
  void flushReviewEncoding();

  // ---- Drawing ----
  // The view's draw: shows the latest frame (or black without one) on
  // `view`. Called by the thread that owns the view; never fails.
  void render(VideoViewPort& view);

  // ---- Render record, for the presenters and tests ----
  struct RenderRecord {
    color::TransferFunction currentTransfer = color::TransferFunction::srgb;
    bool isHDROutput = false;
    std::optional<std::uint32_t> presentationTransferID;
    color::Matrix3x3f displayGamut = identityGamut();
    std::array<float, 3> sourceLuma{0.2627f, 0.6780f, 0.0593f};
    float toneMapSourcePeakNits = 1000.0f;
    std::optional<core::VTTransferFunction> configuredHDRTransfer;
    std::optional<color::HDRMetadata> configuredHDRMetadata;
    // What configureHDR was last given: the same again (a stream description
    // repeated with nothing new for the picture) changes nothing, so the
    // next draw neither configures the presentation again nor redraws.
    struct HDRRequest {
      color::TransferFunction transfer = color::TransferFunction::srgb;
      color::HDRMetadata metadata;
      std::uint64_t layer = 0;  // the layer's identity
      float headroom = 1.0f;    // the display's, which decides HDR output
      friend bool operator==(const HDRRequest&, const HDRRequest&) = default;
    };
    std::optional<HDRRequest> configuredHDRRequest;
    std::optional<core::VideoColorContract> renderedColorContract;
    std::uint64_t renderedColorLayer = 0;  // the layer's identity; 0: none
    std::uint64_t lastRenderedView = 0;    // the view's identity; 0: none
    std::optional<platform::ColorSpace> renderedColorSpace;
    std::optional<platform::ColorSpace> renderedSourceColorSpace;
    std::optional<std::vector<std::uint8_t>> renderedMasteringData;
    std::optional<platform::ColorSpace> renderedNativeColorSpace;
    bool renderedInReferenceMode = false;
    std::int64_t intermediateWidth = 0;
    std::int64_t intermediateHeight = 0;
    bool logTransferOnce = true;
    bool is10BitContent = false;
    std::uint64_t submittedFrameCount = 0;
  };
  RenderRecord renderRecord() const;
  void setLastRenderedView(const VideoViewPort* view);
  std::uint64_t bufferGeneration() const;
  std::uint64_t planeTextureFlushes() const;

  struct Token {};
  GpuVideoRenderer(Token, Options options, std::shared_ptr<platform::gpu::GpuCommandQueue> queue);

 private:
  struct Intermediates;
  struct ScopeState;

  void startPipelineCompilation(DownscaleFilter filter);
  void configureHDRLocked(color::TransferFunction transfer, platform::PresentationLayer& layer,
                          const color::HDRMetadata& hdrMetadata);
  std::shared_ptr<Intermediates> ensureIntermediatesLocked(std::uint32_t width, std::uint32_t height, bool is444);
  void scopeStep(const std::shared_ptr<platform::PixelBuffer>& buffer, const ScopeRequest& request,
                 ScopeTextureSource luma, ScopeTextureSource chroma, platform::gpu::GpuCommandBuffer& commandBuffer);
  void markScopeUnavailable(ScopeDelivery& delivery);
  // The frame drawn by the render path (inset 0, no scopes) into a new
  // half-float picture of its size, tagged with `colorSpace`.
  std::optional<platform::image::Image> renderedImage(const std::shared_ptr<platform::PixelBuffer>& buffer,
                                                      const platform::ColorSpace& colorSpace);
  std::shared_ptr<platform::image::GpuImageRenderer> imageRenderer();

  struct ArrivalPresentationTarget;
  struct ReviewCaptureRequest;
  struct DrawSnapshot;
  struct ArrivalAttempt;
  class PresenterContext;

  const platform::Clocks& clocks() const;
  double nowSeconds() const;
  void queueArrivalPresent();
  void runDeferredArrivalPresent(platform::MonotonicClock::time_point deadline);
  bool arrivalEligible(const std::shared_ptr<platform::PixelBuffer>& buffer, VideoViewPort* view,
                       platform::PresentationPixelFormat pixelFormat, DrawableSize size) const;
  std::shared_ptr<VideoViewPort> arrivalViewLocked() const;
  void declineArrivalLocked(std::uint64_t generation);
  // The draw with the drawable lock held.
  void drawLocked(VideoViewPort& view);
  void drawFrame(VideoViewPort& view, const DrawSnapshot& snapshot, const std::shared_ptr<VideoDrawable>& drawable,
                 const std::shared_ptr<platform::gpu::GpuCommandBuffer>& commandBuffer);
  void drawClear(VideoViewPort& view, const DrawSnapshot& snapshot, const std::shared_ptr<VideoDrawable>& drawable,
                 const std::shared_ptr<platform::gpu::GpuCommandBuffer>& commandBuffer);
  void presentDrawable(VideoViewPort& view, const std::shared_ptr<VideoDrawable>& drawable,
                       platform::gpu::GpuCommandBuffer& commandBuffer, std::optional<double> at);
  void recordRenderedView(VideoViewPort& view, const VideoDrawable& drawable, std::uint64_t generation);
  // Copies the drawable for the pending review request, when one is due.
  void handOffReviewCapture(const std::shared_ptr<platform::PixelBuffer>& buffer, const VideoDrawable& drawable,
                            std::uint64_t epoch, platform::gpu::GpuCommandBuffer& commandBuffer);
  // Graded playback's processor when none is given; drawableLock_.
  std::shared_ptr<ManagedVideoFrameProcessor> ownGradedProcessor();
  // The LUT cube graded by the colour processor into the frame's command
  // buffer and drawn; `graded` tells whether a graded picture was made.
  std::optional<ShaderPath> renderGraded(const std::shared_ptr<platform::PixelBuffer>& buffer,
                                         const VideoDrawable& target,
                                         const std::shared_ptr<platform::gpu::GpuCommandBuffer>& commandBuffer,
                                         bool& graded);
  // The source's plane textures for a scope sample of a graded frame
  // (bi-planar formats, and '2vuy', 'yuvf' and 'v210' unpacked into planes);
  // none for RGB frames.
  std::optional<std::pair<ScopeTextureSource, ScopeTextureSource>> scopeTextures(
      const std::shared_ptr<platform::PixelBuffer>& buffer, platform::gpu::GpuCommandBuffer& commandBuffer,
      FrameResources& resources);
  std::optional<std::pair<ScopeTextureSource, ScopeTextureSource>> unpackedScopeTextures(
      const std::shared_ptr<platform::PixelBuffer>& buffer, platform::gpu::GpuCommandBuffer& commandBuffer,
      FrameResources& resources);
  // An RGBA texture (a graded picture) drawn into the drawable as an RGB
  // source of the buffer's geometry.
  std::optional<ShaderPath> renderTexturePath(std::shared_ptr<platform::gpu::GpuTexture> source,
                                              const platform::PixelBuffer& geometry, const VideoDrawable& target,
                                              double viewportInset, platform::gpu::GpuCommandBuffer& commandBuffer);
  SubmittedColor makeSubmittedColorLocked(ShaderPath shader, std::optional<core::VideoColorContract> contract,
                                          platform::FourCharCode pixelFormatType) const;

  const std::shared_ptr<spdlog::logger> logger_;
  const std::shared_ptr<platform::gpu::GpuCommandQueue> queue_;
  const std::shared_ptr<GpuVideoPipelines> pipelines_;
  const std::shared_ptr<platform::gpu::GpuTransientTextures> textureCache_;
  const std::unique_ptr<color::HDRDisplayManager> hdrDisplayManager_;
  const std::shared_ptr<VideoScopeEngine> scopeEngine_;
  const std::shared_ptr<platform::SerialQueue> scopeDeliveryQueue_;
  const Options options_;

  // Held by a presenter for its whole attempt.
  mutable platform::OrderedMutex drawableLock_{lock_rank::kRendererDrawable, "renderer drawable"};
  mutable platform::OrderedMutex pipelineStateLock_{lock_rank::kRendererPipelineState, "renderer pipeline state"};
  bool pipelineCompilationSucceeded_ = false;                     // guarded by pipelineStateLock_
  std::shared_ptr<platform::gpu::GpuCommandBuffer> compilation_;  // guarded by pipelineStateLock_

  mutable platform::OrderedMutex renderLock_{lock_rank::kRendererRender, "renderer render"};
  RenderRecord record_;                                                         // guarded by renderLock_
  ViewerColorProfile viewerColorProfile_ = ViewerColorProfile::displayProfile;  // renderLock_
  std::optional<core::SignalRange> signalRangeOverride_;                        // renderLock_
  bool followsInputColorContract_ = false;                                      // renderLock_
  std::shared_ptr<Intermediates> intermediates_;                                // renderLock_
  bool intermediateIs444_ = false;                                              // renderLock_
  std::uint64_t planeTextureFlushes_ = 0;                                       // renderLock_
  PipelineSet disabledPipelines_;                                               // renderLock_
  std::optional<platform::PresentationPixelFormat> lastRenderedPixelFormat_;    // renderLock_
  std::optional<DrawableSize> submittedDrawableSize_;                           // renderLock_
  std::optional<SubmittedColor> submittedColor_;                                // renderLock_
  std::uint64_t lastRenderedGeneration_ = 0;                                    // renderLock_
  std::optional<std::uint64_t> arrivalDeclinedGeneration_;                      // renderLock_
  std::uint64_t arrivalPresentedCount_ = 0;                                     // renderLock_
  std::uint64_t arrivalDeclinedCount_ = 0;                                      // renderLock_
  bool firstFrameLogged_ = false;                                               // renderLock_

  mutable platform::OrderedMutex bufferLock_{lock_rank::kRendererBuffer, "renderer buffer"};
  std::uint64_t bufferGeneration_ = 0;                                           // guarded by bufferLock_
  std::shared_ptr<platform::PixelBuffer> currentPixelBuffer_;                    // bufferLock_
  std::optional<double> currentPresentationTime_;                                // bufferLock_
  PresentedCallback currentPresentedHandler_;                                    // bufferLock_
  std::shared_ptr<VideoPresentationCadence::Frame> currentPresentationFrame_;    // bufferLock_
  std::unique_ptr<ArrivalPresentationTarget> arrivalTarget_;                     // bufferLock_
  bool arrivalPresentScheduled_ = false;                                         // bufferLock_
  std::optional<platform::MonotonicClock::time_point> deferredArrivalDeadline_;  // bufferLock_
  std::uint64_t reviewSourceEpoch_ = 0;                                          // bufferLock_
  std::optional<VideoDisplayTick> displayTick_;                                  // bufferLock_
  VideoPresentationCadence presentCadence_;                                      // bufferLock_
  std::shared_ptr<const NativePlaybackLUT> lut_;                                 // written under both locks
  ImageFilterFunction lutFilter_;                                                // written under both locks

  std::mutex imageRendererLock_;
  std::shared_ptr<platform::image::GpuImageRenderer> imageRenderer_;  // made on first use; imageRendererLock_

  std::atomic<int> framesInFlight_{0};

  mutable platform::OrderedMutex scopeStateLock_{lock_rank::kRendererScopeState, "renderer scope state"};
  color::VideoScopeSettings scopeSettings_;                         // scopeStateLock_
  ScopeDelivery::FrameCallback onScopeFrame_;                       // scopeStateLock_
  ScopeDelivery::WaveformCallback onScopeWaveform_;                 // scopeStateLock_
  std::function<void(platform::FourCharCode)> onScopePixelFormat_;  // scopeStateLock_
  platform::FourCharCode lastNotifiedScopeFormat_ = 0;              // scopeStateLock_
  std::optional<bool> lastScopeTraceAvailable_;                     // scopeStateLock_
  std::uint64_t lastScopedGeneration_ = 0;                          // scopeStateLock_
  std::optional<core::VTColorPrimaries> scopeStreamPrimaries_;      // scopeStateLock_

  // A drawable the draw presents once its locks are released; drawableLock_.
  std::shared_ptr<VideoDrawable> transactionPresent_;
  // Graded playback's own processor when none is given; drawableLock_.
  std::shared_ptr<ManagedVideoFrameProcessor> gradedProcessor_;
  bool gradedProcessorAttempted_ = false;

  const std::shared_ptr<platform::RunLoop> arrivalQueue_;
  // Encodes review stills off the main loop.
  const std::shared_ptr<platform::SerialQueue> reviewEncodeQueue_;

  // Main loop only.
  std::unique_ptr<ReviewCaptureRequest> reviewCapture_;
  std::optional<platform::Uuid> reviewEncodingID_;
  // Set while a capture is pending, for the draws' skip rule.
  std::atomic<bool> reviewCapturePending_{false};

 public:
  // Scope state readers for tests.
  std::optional<bool> lastScopeTraceAvailable() const;
  std::uint64_t lastScopedGeneration() const;
  void setLastScopedGeneration(std::uint64_t generation);
};

}  // namespace qel::media
