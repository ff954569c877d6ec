// The GPU scope engine: measures the picture the video renderer draws and
// turns it into scope images and readouts.
//
// The renderer owns one engine for its whole life. For every frame it draws
// while scopes are wanted it reads prepareFailed(), asks the publish gate
// (shouldSample) whether the frame is measured, and if so makes a job in the
// frame's command buffer; once the buffer has completed it resolves the job
// on its scope delivery queue. The kernels' source is a resource read and
// compiled at run time (scopes/VideoScopes.comp in the shaders folder, one
// file with a SCOPE_SAMPLE and a SCOPE_RESOLVE section); there is no built-in
// copy, so a missing source leaves the scopes unavailable.
//
// Lifecycle: unprepared after construction (nothing compiled or allocated),
// preparing while the background preparation runs, then ready (programs and
// at least one slot installed) or failed; ready and failed are final.
//
// Threads: every operation may be called from any thread. One lock guards
// all mutable state; it is held for field reads and writes only, never
// while compiling, reading files, allocating or calling out, and the engine
// takes no other lock under it. Callers may hold their own lower-ranked
// locks when they call in (the renderer holds its drawable and render
// locks).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "color/scopes/scope_luma_histogram.hpp"
#include "color/scopes/video_scope_frame.hpp"
#include "color/scopes/video_scope_range_hint_filter.hpp"
#include "color/scopes/video_scope_settings.hpp"
#include "color/scopes/video_scope_signal.hpp"
#include "media/scopes/video_scope_layout.hpp"
#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace spdlog {
class logger;
}

namespace qel::platform {
class RunLoop;
}

namespace qel::platform::gpu {
class GpuContext;
class GpuProgram;
}  // namespace qel::platform::gpu

namespace qel::media {

// A texture the scope passes read, found when the frame's commands run
// (a plane texture, or an intermediate of an unpack path).
using ScopeTextureSource = std::function<std::expected<platform::gpu::GpuTexture*, platform::gpu::GpuError>()>;

// What a resolved job delivers: the measurement, and the waveform's counts
// for a legacy waveform handler when one asked for them.
struct VideoScopeJobResult {
  color::VideoScopeFrame frame;
  std::optional<color::ScopeWaveformSnapshot> waveform;
};

// A slot's storage as the readback reads it: the GPU's mapped buffers, or
// plain memory in tests and benchmarks. Words, little-endian as written.
struct ScopeSlotMemory {
  std::span<const std::uint32_t> bins;   // 1,572,864 counters
  std::span<const std::uint32_t> stats;  // 2,824 words
  // Each scope plot as RGBA bytes (red in the low byte of a word); the
  // histogram has none.
  std::map<color::VideoScopeKind, std::span<const std::uint32_t>> images;
};

class VideoScopeJob;

class VideoScopeEngine : public std::enable_shared_from_this<VideoScopeEngine> {
 public:
  // Makes one storage buffer of a slot, mapped for reading on any thread.
  using SlotBufferAllocator =
      std::function<std::expected<platform::gpu::GpuBuffer, platform::gpu::GpuError>(std::size_t sizeBytes)>;

  struct Options {
    // Where preparation runs; default a serial queue labelled
    // "qel.media.scopes-prepare", made on first use.
    std::shared_ptr<platform::RunLoop> prepareLoop{};
    // The shaders folder; default ShaderLibrary::locate().
    std::optional<std::filesystem::path> shaderDirectory{};
    // Default GpuBuffer::createMappedForReading.
    SlotBufferAllocator allocateSlotBuffer{};
  };

  // Why preparation failed before any driver had a say.
  enum class PrepareError : std::uint8_t {
    missingSource,     // no kernel source in the shaders folder
    missingFunction,   // the source lacks one of the two kernel sections
    unreadableSource,  // the source file could not be read
    sourceNotUTF8,     // the source file is not UTF-8 text
  };

  static constexpr double kRangeFilterHold = 3.0;  // seconds

  using Layout = VideoScopeLayout;

  // What one slot holds (exact sizes the kernels are written against).
  static constexpr std::size_t kBinsBytes = 6'291'456;  // 1,572,864 32-bit counters
  static constexpr std::size_t kStatsBytes = 11'296;
  static constexpr std::size_t kSampleParamsBytes = 160;
  static constexpr std::size_t kResolveParamsBytes = 80;
  static constexpr std::size_t kResolveBlocks = 5;  // one per scope with an image
  static constexpr std::size_t kSlotCount = 3;
  // Image buffer bytes of the kinds that have one, in allocation order.
  static constexpr std::array<std::pair<color::VideoScopeKind, std::size_t>, 5> kImageBytes{{
      {color::VideoScopeKind::waveform, 524'288},
      {color::VideoScopeKind::parade, 786'432},
      {color::VideoScopeKind::vectorscope, 262'144},
      {color::VideoScopeKind::cie, 262'144},
      {color::VideoScopeKind::diamond, 524'288},
  }};

  // One measurement in flight: its buffers, made once at preparation.
  struct Slot {
    platform::gpu::GpuBuffer bins;
    platform::gpu::GpuBuffer stats;
    std::map<color::VideoScopeKind, platform::gpu::GpuBuffer> images;
    platform::gpu::GpuBuffer sampleParams;
    std::array<platform::gpu::GpuBuffer, kResolveBlocks> resolveParams;
  };

  // A copy of the engine's state, for diagnostics and tests.
  struct Inspection {
    bool prepareFailed = false;
    bool preparing = false;
    bool ready = false;
    std::size_t slotCount = 0;  // not "slots": a macro in Qt builds
    std::size_t busySlots = 0;
    double lightMaxCLL = 0;
    double lightMaxFALL = 0;
    double lastSampleTime = 0;
    double sourceFPS = 0;
    double publishRate = 12;
    color::VideoScopeRangeHintFilter rangeFilter{kRangeFilterHold};
    bool hasRangeFilterKey = false;
  };

  // `device`: the renderer's command queue, whose context the engine's
  // objects share and on which they are released; null only for stand-ins
  // that override preparation. `clocks`: their monotonic seconds are the
  // media time; they must outlive the engine. Make it with make_shared.
  VideoScopeEngine(std::shared_ptr<platform::gpu::GpuCommandQueue> device, const platform::Clocks& clocks,
                   Options options);
  VideoScopeEngine(std::shared_ptr<platform::gpu::GpuCommandQueue> device, const platform::Clocks& clocks);
  virtual ~VideoScopeEngine();
  VideoScopeEngine(const VideoScopeEngine&) = delete;
  VideoScopeEngine& operator=(const VideoScopeEngine&) = delete;

  // Starts preparation on the background loop unless the engine is ready,
  // preparing or failed.
  virtual void prepareIfNeeded();

  // The publish gate: 8 Hz for sources at least 3840 wide above 30 frames
  // per second, else 12 Hz; admits a frame when now − the last admitted time
  // is at least 1 / rate − 0.004 s, recording now. The source's frame rate
  // is measured over windows of at least 1 s on every call.
  bool shouldSample(std::uint64_t generation, int width, double now);
  // The gate's time test, changing nothing.
  bool isSampleDue(double now) const;
  // The next gated frame is admitted whatever the interval.
  void resetSampleTime();
  void resetLightMaximums();
  void resetRangeFilter();
  bool prepareFailed() const;

  // Steps the range-hint filter for a signal at the media time and returns
  // the hint to show. A signal of another depth, range or transfer than the
  // filter's last starts it over from unknown with a hold of 3 s.
  color::VideoScopeRangeHint filterRangeHint(color::VideoScopeRangeHint hint, const color::VideoScopeSignal& signal);

  // A job encoded into the command buffer: the slot's bins of the visible
  // kinds and its statistics cleared, the sample pass and one resolve pass
  // per visible kind with an image, then a barrier for the mapped reads.
  // None when no kind is visible, no slot is free or the engine is not
  // ready (then it starts preparation). The textures are found, the layout
  // computed and the parameters written when the commands run; a texture
  // that cannot be found or is of the wrong storage for the signal's depth
  // (8-bit planes R8/RG8, 10-bit R16/RG16) fails the command, and so the
  // command buffer, and the job resolved as not completed frees its slot.
  virtual std::shared_ptr<VideoScopeJob> makeJob(ScopeTextureSource luma, ScopeTextureSource chroma,
                                                 const color::VideoScopeSignal& signal,
                                                 const color::VideoScopeSettings& settings,
                                                 platform::gpu::GpuCommandBuffer& commandBuffer);

  // Seconds of the media time line the gate is fed with.
  double mediaTimeNow() const;

  Inspection inspect() const;
  // Claims a free slot as a job would; false when none is free.
  bool claimSlotForTesting();
  // Records, into `commandBuffer`, filling every word of every slot's bins,
  // statistics and images with `word`: a guard pattern that shows what a
  // job leaves untouched.
  void fillSlotsForTesting(std::uint32_t word, platform::gpu::GpuCommandBuffer& commandBuffer);
  // `count` slots without GPU storage, free, and no kernels: jobs over
  // plain memory (makeJobForTesting) claim them as makeJob would.
  void installSlotsForTesting(std::size_t count);
  // A job over `memory` in a claimed slot; none when no slot is free.
  std::shared_ptr<VideoScopeJob> makeJobForTesting(ScopeSlotMemory memory, const VideoScopeLayout& layout,
                                                   const color::VideoScopeSignal& signal,
                                                   const color::VideoScopeSettings& settings);
  // Light maxima and a range filter belonging to `signal`, as readbacks
  // leave them.
  void seedForTesting(double lightMaxCLL, double lightMaxFALL, const color::VideoScopeRangeHintFilter& filter,
                      const color::VideoScopeSignal& signal);

  // The error's text in logs.
  static std::string describe(PrepareError error, const std::string& detail);

 private:
  friend class VideoScopeJob;

  // The signal the range filter's state belongs to.
  struct RangeFilterKey {
    int depth = 0;
    bool fullRange = false;
    color::VideoScopeSignal::Transfer transfer;  // gamma compares by exponent too

    friend bool operator==(const RangeFilterKey&, const RangeFilterKey&) = default;
  };
  struct FpsWindow {
    double time = 0;
    std::uint64_t generation = 0;
  };
  struct Prepared;
  struct SourceFile {
    std::filesystem::path folder;
    std::string relativePath;
  };

  void prepare();
  // Steps that need no GPU: the source found, read and checked.
  std::expected<SourceFile, std::string> findSource() const;
  std::expected<Prepared, std::string> compile(const SourceFile& source) const;
  std::vector<std::shared_ptr<Slot>> allocateSlots() const;
  void install(Prepared prepared);
  void fail(const std::string& message);
  platform::RunLoop& prepareLoop();
  // Index of a free slot, marked busy; none when all are busy.
  std::optional<std::size_t> claimSlotLocked();
  void releaseSlot(std::size_t index);
  // Raises the light maxima to this picture's levels; returns the maxima.
  std::pair<double, double> raiseLightMaximums(double cll, double fall);
  // Logs a job whose passes failed when they ran (a plane missing or of
  // the wrong storage), once per engine.
  void noteFailedPasses(const std::string& why);

  const std::shared_ptr<platform::gpu::GpuCommandQueue> device_;
  const platform::Clocks& clocks_;
  Options options_;
  const std::shared_ptr<spdlog::logger> logger_;
  std::once_flag prepareLoopMade_;

  mutable platform::OrderedMutex lock_;
  // Guarded by lock_.
  std::shared_ptr<platform::gpu::GpuProgram> samplePipeline_;
  std::shared_ptr<platform::gpu::GpuProgram> samplePipeline16_;  // for 16-bit planes
  std::shared_ptr<platform::gpu::GpuProgram> resolvePipeline_;
  bool prepareFailed_ = false;
  bool preparing_ = false;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::vector<bool> slotBusy_;
  std::size_t slotCursor_ = 0;
  double lightMaxCLL_ = 0;
  double lightMaxFALL_ = 0;
  double lastSampleTime_ = 0;
  std::optional<FpsWindow> fpsWindow_;
  double sourceFPS_ = 0;
  double publishRate_ = 12;
  color::VideoScopeRangeHintFilter rangeFilter_{kRangeFilterHold};
  std::optional<RangeFilterKey> rangeFilterKey_;
  // The context the objects were made in: kept with them, since a driver
  // may end a persistent mapping along with the context that made it.
  std::shared_ptr<platform::gpu::GpuContext> prepareContext_;
  std::atomic<bool> failedPassesLogged_{false};
};

// One measurement in flight: the claimed slot, busy until the job is
// resolved, with what the readback needs to read it.
class VideoScopeJob {
 public:
  VideoScopeJob(std::shared_ptr<VideoScopeEngine> engine, std::size_t slotIndex,
                std::shared_ptr<const VideoScopeEngine::Slot> slot, const color::VideoScopeSignal& signal,
                const color::VideoScopeSettings& settings);
  // Over memory that is not a GPU slot, its layout known up front.
  VideoScopeJob(std::shared_ptr<VideoScopeEngine> engine, std::size_t slotIndex, ScopeSlotMemory memory,
                const VideoScopeEngine::Layout& layout, const color::VideoScopeSignal& signal,
                const color::VideoScopeSettings& settings);
  // A job dropped without being resolved (its frame abandoned, the
  // renderer torn down) frees its slot here.
  virtual ~VideoScopeJob();
  VideoScopeJob(const VideoScopeJob&) = delete;
  VideoScopeJob& operator=(const VideoScopeJob&) = delete;

  // Runs on the scope delivery queue once the command buffer has finished
  // (`completed`: it ran without error); `wantsWaveform`: a legacy waveform
  // handler is installed. Reads the slot's memory and makes no GL call:
  // the plots copied into premultiplied sRGB images, the histograms, the
  // readout (which steps the engine's light maxima and range filter) and
  // the waveform snapshot. None when not completed. Releases the job's slot
  // on every path; call it once.
  virtual std::optional<VideoScopeJobResult> resolve(bool completed, bool wantsWaveform);

  const color::VideoScopeSignal& signal() const { return signal_; }
  const color::VideoScopeSettings& settings() const { return settings_; }
  // Set when the sample pass is recorded into GL, from the textures found
  // then; read it once the command buffer has completed.
  VideoScopeEngine::Layout layout() const;
  void setLayout(const VideoScopeEngine::Layout& layout);

  // The slot's mapped storage, readable on any thread once the command
  // buffer has completed and until the job is resolved.
  std::span<const std::uint32_t> bins() const;
  std::span<const std::uint32_t> stats() const;
  // Empty for a kind without an image (the histogram).
  std::span<const std::uint32_t> image(color::VideoScopeKind kind) const;
  std::size_t slotIndex() const { return slotIndex_; }

 protected:
  // For stand-ins that hold no slot.
  VideoScopeJob() = default;

 private:
  void releaseSlot();
  std::map<color::VideoScopeKind, std::shared_ptr<const platform::Rgba8Image>> copyImages(
      const VideoScopeEngine::Layout& layout) const;
  std::optional<color::VideoScopeReadout> readout(std::span<const std::uint32_t> luma) const;
  color::ScopeWaveformSnapshot waveformSnapshot(const VideoScopeEngine::Layout& layout) const;

  std::shared_ptr<VideoScopeEngine> engine_;
  std::size_t slotIndex_ = 0;
  std::shared_ptr<const VideoScopeEngine::Slot> slot_;
  ScopeSlotMemory memory_;
  color::VideoScopeSignal signal_;
  color::VideoScopeSettings settings_;
  mutable std::mutex layoutMutex_;
  VideoScopeEngine::Layout layout_;  // guarded by layoutMutex_
  std::atomic<bool> released_{false};
};

}  // namespace qel::media
