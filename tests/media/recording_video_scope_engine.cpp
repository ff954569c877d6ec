#include "media/recording_video_scope_engine.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/runtime/clocks.hpp"

namespace qel::media {

namespace {

class RecordedVideoScopeJob final : public VideoScopeJob {
 public:
  std::optional<VideoScopeJobResult> resolve(bool completed, bool wantsWaveform) override {
    if (!completed) return std::nullopt;
    VideoScopeJobResult made;
    made.frame.traceAvailable = true;
    made.traceAvailable = true;
    if (wantsWaveform) made.waveformCounts = std::vector<std::uint32_t>{1, 2, 3};
    return made;
  }
};

}  // namespace

RecordingVideoScopeEngine::RecordingVideoScopeEngine()
    : VideoScopeEngine(nullptr, platform::SystemClocks::instance()) {}

void RecordingVideoScopeEngine::prepareIfNeeded() {
  std::lock_guard lock(recordMutex_);
  ++prepareCount_;
}

std::shared_ptr<VideoScopeJob> RecordingVideoScopeEngine::makeJob(ScopeTextureSource luma, ScopeTextureSource chroma,
                                                                  const color::VideoScopeSignal& signal,
                                                                  const color::VideoScopeSettings& settings,
                                                                  platform::gpu::GpuCommandBuffer& commandBuffer) {
  std::lock_guard lock(recordMutex_);
  if (!slotsFree_) return nullptr;
  jobs_.push_back({signal, settings, luma != nullptr && chroma != nullptr});
  // The job's textures stay alive with the frame's work.
  commandBuffer.keepAlive(std::make_shared<ScopeTextureSource>(std::move(luma)));
  commandBuffer.keepAlive(std::make_shared<ScopeTextureSource>(std::move(chroma)));
  return std::make_shared<RecordedVideoScopeJob>();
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
