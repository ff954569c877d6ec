#include "media/video_scope_engine.hpp"

namespace qel::media {

bool VideoScopeEngine::shouldSample(std::uint64_t generation, int width, double now) {
  std::lock_guard lock(mutex);
  if (windowStart_ < 0) {
    windowStart_ = now;
    windowGeneration_ = generation;
  } else if (now - windowStart_ >= 1.0) {
    measuredRate_ = static_cast<double>(generation - windowGeneration_) / (now - windowStart_);
    windowStart_ = now;
    windowGeneration_ = generation;
  }
  publishRate = width >= 3840 && measuredRate_ > 30.0 ? 8.0 : 12.0;
  if (now - lastSampleTime < 1.0 / publishRate - 0.004) return false;
  lastSampleTime = now;
  return true;
}

namespace {

class RecordedVideoScopeJob final : public VideoScopeJob {
 public:
  explicit RecordedVideoScopeJob(bool traceAvailable) : traceAvailable_(traceAvailable) {}
  std::optional<VideoScopeJobResult> result(bool success, bool legacyWaveform) override {
    if (!success) return std::nullopt;
    VideoScopeJobResult made;
    made.frame.traceAvailable = traceAvailable_;
    made.traceAvailable = traceAvailable_;
    if (legacyWaveform) made.waveformCounts = std::vector<std::uint32_t>{1, 2, 3};
    return made;
  }

 private:
  const bool traceAvailable_;
};

}  // namespace

void RecordingVideoScopeEngine::preparePipelines() {
  std::lock_guard lock(recordMutex_);
  ++prepareCount_;
}

std::shared_ptr<VideoScopeJob> RecordingVideoScopeEngine::makeJob(ScopeTextureSource luma, ScopeTextureSource chroma,
                                                                  const color::VideoScopeSignal& signal,
                                                                  const color::VideoScopeSettings& settings,
                                                                  std::uint32_t flags,
                                                                  platform::gpu::GpuCommandBuffer& commandBuffer) {
  std::lock_guard lock(recordMutex_);
  if (!slotsFree_) return nullptr;
  jobs_.push_back({signal, settings, flags, luma != nullptr && chroma != nullptr});
  // The job's textures stay alive with the frame's work.
  commandBuffer.keepAlive(std::make_shared<ScopeTextureSource>(std::move(luma)));
  commandBuffer.keepAlive(std::make_shared<ScopeTextureSource>(std::move(chroma)));
  return std::make_shared<RecordedVideoScopeJob>(true);
}

int RecordingVideoScopeEngine::prepareCount() const {
  std::lock_guard lock(recordMutex_);
  return prepareCount_;
}

std::vector<RecordingVideoScopeEngine::RecordedJob> RecordingVideoScopeEngine::jobs() const {
  std::lock_guard lock(recordMutex_);
  return jobs_;
}

void RecordingVideoScopeEngine::setSlotsFree(bool free) {
  std::lock_guard lock(recordMutex_);
  slotsFree_ = free;
}

}  // namespace qel::media
