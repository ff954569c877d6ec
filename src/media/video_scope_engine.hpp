// The GPU scope engine as the video renderer uses it: the renderer asks it
// to prepare, asks its publish gate whether a frame is sampled, makes a job
// in the frame's command buffer and, once the buffer has completed, takes
// the job's result on its scope delivery queue. The engine itself (kernels,
// slots, measurement) lives with the scopes; RecordingVideoScopeEngine is a
// stand-in that records what it was asked and applies the real publish
// gate, for tests and for builds without scope kernels.
//
// Threads: the fields under `mutex` are read and written by the renderer
// under that mutex; the operations take it themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "color/scopes/scope_luma_histogram.hpp"
#include "color/scopes/video_scope_frame.hpp"
#include "color/scopes/video_scope_settings.hpp"
#include "color/scopes/video_scope_signal.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_texture.hpp"

namespace qel::media {

// A texture the scope passes read, found when the frame's commands run
// (a plane texture, or an intermediate of an unpack path).
using ScopeTextureSource = std::function<std::expected<platform::gpu::GpuTexture*, platform::gpu::GpuError>()>;

struct VideoScopeJobResult {
  color::VideoScopeFrame frame;
  std::optional<std::vector<std::uint32_t>> waveformCounts;
  bool traceAvailable = false;
};

class VideoScopeJob {
 public:
  virtual ~VideoScopeJob() = default;
  // Runs on the scope delivery queue once the command buffer has finished;
  // releases the job's slot.
  virtual std::optional<VideoScopeJobResult> result(bool success, bool legacyWaveform) = 0;
};

class VideoScopeEngine {
 public:
  virtual ~VideoScopeEngine() = default;

  // Guards the fields below.
  std::mutex mutex;
  bool prepareFailed = false;
  double lastSampleTime = 0;  // host seconds of the last admitted sample
  double publishRate = 12;    // Hz
  double maxCLL = 0;          // running light maxima, cd/m²
  double maxFALL = 0;
  std::uint64_t rangeHintResets = 0;  // stands for the range-hint filter's state

  // Compiles the scope kernels in the background, once.
  virtual void preparePipelines() = 0;
  // The publish gate: 8 Hz for sources at least 3840 wide above 30 frames
  // per second, else 12 Hz; admits a sample when now − lastSampleTime is at
  // least 1 / rate − 0.004 s, recording now.
  bool shouldSample(std::uint64_t generation, int width, double now);
  // A job encoded into the command buffer; none when no slot is free or the
  // engine is not prepared.
  virtual std::shared_ptr<VideoScopeJob> makeJob(ScopeTextureSource luma, ScopeTextureSource chroma,
                                                 const color::VideoScopeSignal& signal,
                                                 const color::VideoScopeSettings& settings, std::uint32_t flags,
                                                 platform::gpu::GpuCommandBuffer& commandBuffer) = 0;
  // Under `mutex`: the range-hint filter to its initial state.
  void resetRangeHintFilterLocked() { ++rangeHintResets; }

 private:
  // Frame-rate window of the publish gate; guarded by mutex.
  double windowStart_ = -1;
  std::uint64_t windowGeneration_ = 0;
  double measuredRate_ = 0;
};

class RecordingVideoScopeEngine final : public VideoScopeEngine {
 public:
  struct RecordedJob {
    color::VideoScopeSignal signal;
    color::VideoScopeSettings settings;
    std::uint32_t flags = 0;
    bool hadTextures = false;
  };

  void preparePipelines() override;
  std::shared_ptr<VideoScopeJob> makeJob(ScopeTextureSource luma, ScopeTextureSource chroma,
                                         const color::VideoScopeSignal& signal,
                                         const color::VideoScopeSettings& settings, std::uint32_t flags,
                                         platform::gpu::GpuCommandBuffer& commandBuffer) override;

  int prepareCount() const;
  std::vector<RecordedJob> jobs() const;
  // When false, makeJob gives none (no slot free).
  void setSlotsFree(bool free);

 private:
  mutable std::mutex recordMutex_;
  int prepareCount_ = 0;           // guarded by recordMutex_
  std::vector<RecordedJob> jobs_;  // guarded by recordMutex_
  bool slotsFree_ = true;          // guarded by recordMutex_
};

}  // namespace qel::media
