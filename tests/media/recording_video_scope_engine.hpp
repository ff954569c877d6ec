// A scope engine for renderer tests: records what it is asked to prepare and
// measure, with the real publish gate, resets and lock, and never touches
// the GPU. Renderers take it through Options::scopeEngine.
#pragma once

#include <memory>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "media/scopes/video_scope_engine.hpp"
#include "platform/gpu/gpu_texture.hpp"

namespace qel::media {

class RecordingVideoScopeEngine final : public VideoScopeEngine {
 public:
  // A texture as the job's commands found it.
  struct TextureShot {
    platform::gpu::GpuTextureFormat format{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::byte> bytes;
    friend bool operator==(const TextureShot&, const TextureShot&) = default;
  };
  struct RecordedJob {
    color::VideoScopeSignal signal;
    color::VideoScopeSettings settings;
    bool hadTextures = false;
    // Filled when the frame's commands run (none when a texture could not
    // be found then).
    std::optional<TextureShot> luma;
    std::optional<TextureShot> chroma;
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
