// A scope engine for renderer tests: records what it is asked to prepare and
// measure, with the real publish gate, resets and lock, and never touches
// the GPU. Renderers take it through Options::scopeEngine.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "media/scopes/video_scope_engine.hpp"

namespace qel::media {

class RecordingVideoScopeEngine final : public VideoScopeEngine {
 public:
  struct RecordedJob {
    color::VideoScopeSignal signal;
    color::VideoScopeSettings settings;
    bool hadTextures = false;
  };

  RecordingVideoScopeEngine();

  void prepareIfNeeded() override;
  std::shared_ptr<VideoScopeJob> makeJob(ScopeTextureSource luma, ScopeTextureSource chroma,
                                         const color::VideoScopeSignal& signal,
                                         const color::VideoScopeSettings& settings,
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
