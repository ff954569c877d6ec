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
    if (wantsWaveform) made.waveform = color::ScopeWaveformSnapshot{{1, 2, 3}, true};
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
  const std::size_t index = jobs_.size();
  const bool hadTextures = luma != nullptr && chroma != nullptr;
  jobs_.push_back({signal, settings, hadTextures, std::nullopt, std::nullopt});
  if (hadTextures) {
    // Whatever the textures hold once the frame's earlier commands have
    // run; a texture not found is left unrecorded, never a failure.
    std::weak_ptr<RecordingVideoScopeEngine> weak =
        std::static_pointer_cast<RecordingVideoScopeEngine>(shared_from_this());
    commandBuffer.addCommand([weak, index, luma = std::move(luma),
                              chroma = std::move(chroma)]() -> std::expected<void, platform::gpu::GpuError> {
      const auto shot = [](const ScopeTextureSource& source) -> std::optional<TextureShot> {
        auto texture = source();
        if (!texture || !*texture) return std::nullopt;
        auto bytes = (*texture)->read();
        if (!bytes) return std::nullopt;
        return TextureShot{(*texture)->format(), (*texture)->width(), (*texture)->height(), std::move(*bytes)};
      };
      auto lumaShot = shot(luma);
      auto chromaShot = shot(chroma);
      auto self = weak.lock();
      if (!self) return {};
      std::lock_guard lock(self->recordMutex_);
      self->jobs_[index].luma = std::move(lumaShot);
      self->jobs_[index].chroma = std::move(chromaShot);
      return {};
    });
  }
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
