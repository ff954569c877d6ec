#include "media/scopes/video_scope_engine.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include <spdlog/logger.h>

#include "media/scopes/scope_lock_ranks.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_context.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::media {

namespace gpu = platform::gpu;

VideoScopeEngine::VideoScopeEngine(std::shared_ptr<gpu::GpuCommandQueue> device, const platform::Clocks& clocks,
                                   Options options)
    : device_(std::move(device)),
      clocks_(clocks),
      options_(std::move(options)),
      logger_(platform::logger("qel.media.scopes")),
      lock_(lock_rank::kScopeEngine, "scope engine") {}

VideoScopeEngine::VideoScopeEngine(std::shared_ptr<gpu::GpuCommandQueue> device, const platform::Clocks& clocks)
    : VideoScopeEngine(std::move(device), clocks, Options{}) {}

VideoScopeEngine::~VideoScopeEngine() {
  // GL names go with a context of their share group current: the
  // renderer's queue deletes them on its thread.
  if (!device_) return;
  auto objects =
      std::make_shared<std::pair<std::vector<std::shared_ptr<Slot>>, std::vector<std::shared_ptr<gpu::GpuProgram>>>>(
          std::move(slots_),
          std::vector{std::move(samplePipeline_), std::move(samplePipeline16_), std::move(resolvePipeline_)});
  device_->releaseOnContext(std::move(objects));
}

bool VideoScopeEngine::shouldSample(std::uint64_t generation, int width, double now) {
  std::lock_guard lock(lock_);
  if (!fpsWindow_ || generation < fpsWindow_->generation) {
    // A source that starts over (its generations going back) opens a new
    // window instead of measuring a negative count as a huge rate.
    fpsWindow_ = FpsWindow{now, generation};
  } else if (now - fpsWindow_->time >= 1.0) {
    const auto frames = static_cast<std::int64_t>(generation - fpsWindow_->generation);
    sourceFPS_ = static_cast<double>(frames) / (now - fpsWindow_->time);
    fpsWindow_ = FpsWindow{now, generation};
  }
  publishRate_ = width >= 3840 && sourceFPS_ > 30.0 ? 8.0 : 12.0;
  if (now - lastSampleTime_ < 1.0 / publishRate_ - 0.004) return false;
  lastSampleTime_ = now;
  return true;
}

bool VideoScopeEngine::isSampleDue(double now) const {
  std::lock_guard lock(lock_);
  return now - lastSampleTime_ >= 1.0 / publishRate_ - 0.004;
}

void VideoScopeEngine::resetSampleTime() {
  std::lock_guard lock(lock_);
  lastSampleTime_ = 0;
}

void VideoScopeEngine::resetLightMaximums() {
  std::lock_guard lock(lock_);
  lightMaxCLL_ = 0;
  lightMaxFALL_ = 0;
}

void VideoScopeEngine::resetRangeFilter() {
  std::lock_guard lock(lock_);
  rangeFilter_ = color::VideoScopeRangeHintFilter{kRangeFilterHold};
  rangeFilterKey_.reset();
}

bool VideoScopeEngine::prepareFailed() const {
  std::lock_guard lock(lock_);
  return prepareFailed_;
}

double VideoScopeEngine::mediaTimeNow() const {
  return std::chrono::duration<double>(clocks_.monotonicNow().time_since_epoch()).count();
}

VideoScopeEngine::Inspection VideoScopeEngine::inspect() const {
  std::lock_guard lock(lock_);
  Inspection state;
  state.prepareFailed = prepareFailed_;
  state.preparing = preparing_;
  state.ready = samplePipeline_ != nullptr && resolvePipeline_ != nullptr && !slots_.empty();
  state.slotCount = slots_.size();
  for (const bool busy : slotBusy_) state.busySlots += busy ? 1 : 0;
  state.lightMaxCLL = lightMaxCLL_;
  state.lightMaxFALL = lightMaxFALL_;
  state.lastSampleTime = lastSampleTime_;
  state.sourceFPS = sourceFPS_;
  state.publishRate = publishRate_;
  state.rangeFilter = rangeFilter_;
  state.hasRangeFilterKey = rangeFilterKey_.has_value();
  return state;
}

bool VideoScopeEngine::claimSlotForTesting() {
  std::lock_guard lock(lock_);
  return claimSlotLocked().has_value();
}

void VideoScopeEngine::seedForTesting(double lightMaxCLL, double lightMaxFALL,
                                      const color::VideoScopeRangeHintFilter& filter,
                                      const color::VideoScopeSignal& signal) {
  std::lock_guard lock(lock_);
  lightMaxCLL_ = lightMaxCLL;
  lightMaxFALL_ = lightMaxFALL;
  rangeFilter_ = filter;
  rangeFilterKey_ = RangeFilterKey{signal.depth, signal.fullRange, signal.transfer};
}

std::optional<std::size_t> VideoScopeEngine::claimSlotLocked() {
  // From the cursor on, so the slots take turns and a slot just released
  // is the last to be written again.
  for (std::size_t step = 0; step < slots_.size(); ++step) {
    const std::size_t index = (slotCursor_ + step) % slots_.size();
    if (slotBusy_[index]) continue;
    slotBusy_[index] = true;
    slotCursor_ = (index + 1) % slots_.size();
    return index;
  }
  return std::nullopt;
}

}  // namespace qel::media
