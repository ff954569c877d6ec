// Frame submission, the arrival presenter, presentation measurement and the
// presentation reset of GpuVideoRenderer.
#include <spdlog/spdlog.h>

#include <cmath>

#include "color/core_video_color_metadata.hpp"
#include "media/gpu_video_renderer.hpp"
#include "media/gpu_video_renderer_internal.hpp"
#include "media/host_time.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::media {

namespace p = platform;
namespace gpu = platform::gpu;

namespace {

constexpr std::uint64_t kArrivalStatisticsInterval = 600;
// The least lead an arrival deferral keeps before its target time.
constexpr double kArrivalMinimumLeadMs = 3;

}  // namespace

// ---- Submission ----

void GpuVideoRenderer::submit(std::shared_ptr<p::PixelBuffer> buffer, bool arrival, std::optional<double> targetTime,
                              std::optional<double> presentationTime, std::optional<std::uint64_t> sourceTimestampUs,
                              double maximumDeferralMs, double leadMs, std::optional<double> nominalIntervalMs,
                              PresentedCallback onPresented) {
  // Replaced values are released after the lock: a callback's captures may
  // do anything when they go.
  PresentedCallback replaced;
  std::shared_ptr<p::PixelBuffer> previous;
  bool queueNow = false;
  std::optional<p::MonotonicClock::time_point> queueDeferred;
  p::Duration deferral{};
  {
    std::lock_guard lock(bufferLock_);
    previous = std::exchange(currentPixelBuffer_, std::move(buffer));
    currentPresentationTime_ = presentationTime;
    replaced = std::exchange(currentPresentedHandler_, std::move(onPresented));
    ++bufferGeneration_;
    if (options_.measuresPresentationCadence) {
      currentPresentationFrame_ = std::make_shared<VideoPresentationCadence::Frame>(
          VideoPresentationCadence::Frame{presentCadence_.source(), sourceTimestampUs, nominalIntervalMs, false});
    }

    std::optional<p::MonotonicClock::time_point> deadline;
    if (arrival && arrivalTarget_ && !presentationTime && targetTime && std::isfinite(*targetTime) &&
        std::isfinite(maximumDeferralMs) && maximumDeferralMs > 0) {
      const double lead =
          std::isfinite(leadMs) ? std::max(leadMs, kArrivalMinimumLeadMs) / 1000.0 : kArrivalMinimumLeadMs / 1000.0;
      const auto monotonicNow = clocks().monotonicNow();
      const double now = hostSecondsNow(clocks());
      const double wait = std::clamp(*targetTime - lead - now, 0.0, maximumDeferralMs / 1000.0);
      if (wait > 0) {
        deferral = p::durationFromSeconds(wait);
        deadline = p::saturatingAdd(monotonicNow, deferral);
      }
    }
    if (!deadline) {
      deferredArrivalDeadline_.reset();
      if (arrivalTarget_ && !arrivalPresentScheduled_) {
        arrivalPresentScheduled_ = true;
        queueNow = true;
      }
    } else if (!deferredArrivalDeadline_ || *deadline < *deferredArrivalDeadline_) {
      deferredArrivalDeadline_ = deadline;
      queueDeferred = deadline;
    }
  }
  if (queueNow) queueArrivalPresent();
  if (queueDeferred) {
    arrivalQueue_->after(deferral, [weak = weak_from_this(), deadline = *queueDeferred] {
      if (auto self = weak.lock()) self->runDeferredArrivalPresent(deadline);
    });
  }
}

void GpuVideoRenderer::queueArrivalPresent() {
  arrivalQueue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->presentLatestFrameOnArrival();
  });
}

void GpuVideoRenderer::runDeferredArrivalPresent(p::MonotonicClock::time_point deadline) {
  {
    std::lock_guard lock(bufferLock_);
    // A later submit replaced this deadline with an earlier one, or arrival
    // presentation ended: that present is in charge now.
    if (deferredArrivalDeadline_ != deadline) return;
    deferredArrivalDeadline_.reset();
    if (!arrivalTarget_ || arrivalPresentScheduled_) return;
    arrivalPresentScheduled_ = true;
  }
  presentLatestFrameOnArrival();
}

void GpuVideoRenderer::beginArrivalPresentation(const std::shared_ptr<VideoViewPort>& view) {
  if (!view) return;
  bool queueNow = false;
  {
    std::lock_guard lock(bufferLock_);
    arrivalTarget_ = std::make_unique<ArrivalPresentationTarget>(ArrivalPresentationTarget{view, &view->layer()});
    if (!arrivalPresentScheduled_) {
      arrivalPresentScheduled_ = true;
      queueNow = true;
    }
  }
  if (queueNow) queueArrivalPresent();
  logger_->info("Arrival presentation active: maximumDrawableCount={}", view->maximumDrawableCount());
}

void GpuVideoRenderer::endArrivalPresentation(const std::shared_ptr<VideoViewPort>& view) {
  std::lock_guard lock(bufferLock_);
  if (!arrivalTarget_) return;
  const auto current = arrivalTarget_->view.lock();
  if (!current || current != view) return;
  arrivalTarget_.reset();
  deferredArrivalDeadline_.reset();
}

std::shared_ptr<VideoViewPort> GpuVideoRenderer::arrivalViewLocked() const {
  return arrivalTarget_ ? arrivalTarget_->view.lock() : nullptr;
}

void GpuVideoRenderer::declineArrivalLocked(std::uint64_t generation) {
  arrivalDeclinedGeneration_ = generation;
  ++arrivalDeclinedCount_;
}

// Tests b to f of the arrival presenter: whether the frame can go straight
// onto `view` at `pixelFormat` and `size` without a draw having to
// reconfigure anything first.
bool GpuVideoRenderer::arrivalEligible(const std::shared_ptr<p::PixelBuffer>& buffer, VideoViewPort* view,
                                       p::PresentationPixelFormat pixelFormat, DrawableSize size) const {
  if (!pipelinesReady()) return false;
  {
    std::lock_guard buffer(bufferLock_);
    if (lut_ || lutFilter_) return false;
  }
  {
    std::lock_guard scope(scopeStateLock_);
    if (scopeSettings_.isActive()) return false;
  }
  {
    std::lock_guard render(renderLock_);
    if (view == nullptr || record_.lastRenderedView != view->identity()) return false;
    if (lastRenderedPixelFormat_ != pixelFormat || submittedDrawableSize_ != size) return false;
  }
  return arrivalConfigurationMatches(*buffer, view->layer());
}

void GpuVideoRenderer::presentLatestFrameOnArrival() {
  std::unique_lock drawableHold(drawableLock_);
  std::shared_ptr<VideoViewPort> view;
  std::shared_ptr<p::PixelBuffer> buffer;
  std::uint64_t generation = 0;
  {
    std::lock_guard render(renderLock_);
    {
      std::lock_guard lock(bufferLock_);
      arrivalPresentScheduled_ = false;
      view = arrivalViewLocked();
      generation = bufferGeneration_;
      buffer = currentPixelBuffer_;
    }
    if (generation == lastRenderedGeneration_ || arrivalDeclinedGeneration_ == generation) return;
    if (!view) return;
    if (!buffer) {
      declineArrivalLocked(generation);
      return;
    }
  }
  if (!arrivalEligible(buffer, view.get(), view->colorPixelFormat(), view->drawableSize())) {
    std::lock_guard render(renderLock_);
    declineArrivalLocked(generation);
    return;
  }

  PresenterContext context(*queue_);
  // May wait for a free drawable; only the drawable lock is held.
  const auto drawable = view->nextDrawable();

  PresentedCallback onPresented;
  std::optional<double> presentationTime;
  std::shared_ptr<VideoPresentationCadence::Frame> frame;
  const p::PresentationLayer* targetLayer = nullptr;
  {
    std::lock_guard render(renderLock_);
    {
      std::lock_guard lock(bufferLock_);
      onPresented = currentPresentedHandler_;
      presentationTime = currentPresentationTime_;
      buffer = currentPixelBuffer_;
      generation = bufferGeneration_;
      frame = currentPresentationFrame_;
      targetLayer = arrivalTarget_ && arrivalTarget_->view.lock() ? arrivalTarget_->layer : nullptr;
    }
    // Superseded or ended while the drawable was on its way: not counted.
    if (targetLayer != &view->layer()) return;
    if (lastRenderedGeneration_ == generation || arrivalDeclinedGeneration_ == generation) return;
  }
  const auto decline = [&] {
    std::lock_guard render(renderLock_);
    declineArrivalLocked(generation);
  };
  const auto texture = drawable ? drawable->texture() : nullptr;
  if (!texture || !buffer ||
      !arrivalEligible(buffer, view.get(), drawable->pixelFormat(),
                       DrawableSize{static_cast<double>(texture->width()), static_cast<double>(texture->height())})) {
    return decline();
  }
  if (!tryAcquireFrameSlot()) return decline();
  const auto commandBuffer = queue_->makeCommandBuffer();
  if (!commandBuffer) {
    releaseFrameSlot();
    return decline();
  }

  {
    std::lock_guard render(renderLock_);
    if (!record_.isHDROutput) record_.currentTransfer = color::transferFunction(*buffer);
  }
  auto resources = std::make_shared<FrameResources>();
  noteRenderStarted();
  commandBuffer->addCompletedHandler([resources, weak = weak_from_this()](const gpu::GpuCommandBuffer&) {
    resources->finish();
    if (auto self = weak.lock()) self->releaseFrameSlot();
  });
  const auto path = renderGpuPath(buffer, *drawable, 1.0, *commandBuffer, *resources, std::nullopt);
  if (!path) {
    resources->finish();
    releaseFrameSlot();
    return decline();
  }
  notifyScopePixelFormat(buffer->pixelFormat());

  if (presentationTime) {
    bool current = false;
    {
      std::lock_guard lock(bufferLock_);
      current = bufferGeneration_ == generation && arrivalTarget_ && arrivalTarget_->layer == targetLayer;
    }
    if (!current) {
      // A newer frame came while this one was encoded for a timed present:
      // the recorded work is dropped unrun and nothing is counted.
      resources->finish();
      releaseFrameSlot();
      return;
    }
  }
  if (onPresented || frame) {
    drawable->addPresentedHandler([weak = weak_from_this(), frame, onPresented](double presentedTime) {
      measurePresentation(weak, presentedTime, frame, false, std::nullopt, onPresented);
    });
  }
  // Presents once the recorded work has run, as a present scheduled on the
  // command buffer would.
  commandBuffer->addCommand([drawable, presentationTime]() -> std::expected<void, gpu::GpuError> {
    if (presentationTime)
      drawable->presentAt(*presentationTime);
    else
      drawable->present();
    return {};
  });
  commandBuffer->commit();

  std::uint64_t presented = 0;
  std::uint64_t declined = 0;
  {
    std::lock_guard render(renderLock_);
    submittedColor_ = makeSubmittedColorLocked(*path, record_.renderedColorContract, buffer->pixelFormat());
    lastRenderedGeneration_ = generation;
    presented = ++arrivalPresentedCount_;
    declined = arrivalDeclinedCount_;
  }
  if (presented % kArrivalStatisticsInterval == 0) {
    logger_->info("Arrival presentation: presented={} declined={}", presented, declined);
  }
}

// ---- Measurement ----

void GpuVideoRenderer::measurePresentation(const std::weak_ptr<GpuVideoRenderer>& renderer, double presentedTime,
                                           const std::shared_ptr<VideoPresentationCadence::Frame>& frame,
                                           bool onMainActor, std::optional<VideoDisplayTick> tick,
                                           const PresentedCallback& onPresented) {
  if (onPresented) onPresented(presentedTime);
  const auto self = renderer.lock();
  if (!self || !frame) return;
  std::optional<double> connectToPicture;
  {
    std::lock_guard lock(self->bufferLock_);
    connectToPicture = self->presentCadence_.recordPresentation(*frame, onMainActor, tick, presentedTime);
  }
  if (connectToPicture) {
    self->logger_->info("Corvane Connect to first displayed frame: {} ms", std::llround(*connectToPicture));
  }
}

// ---- Reset and render record ----

void GpuVideoRenderer::resetPresentation(bool keepingStatistics) {
  PresentedCallback handler;
  std::shared_ptr<p::PixelBuffer> buffer;
  std::shared_ptr<Intermediates> intermediates;
  {
    std::lock_guard render(renderLock_);
    submittedColor_.reset();
    record_.lastRenderedView = 0;
    record_.renderedColorContract.reset();
    {
      std::lock_guard lock(bufferLock_);
      buffer = std::move(currentPixelBuffer_);
      currentPixelBuffer_.reset();
      currentPresentationTime_.reset();
      handler = std::move(currentPresentedHandler_);
      currentPresentedHandler_ = nullptr;
      record_.configuredHDRMetadata.reset();
      record_.configuredHDRRequest.reset();
      deferredArrivalDeadline_.reset();
      currentPresentationFrame_.reset();
      ++reviewSourceEpoch_;
      ++bufferGeneration_;
      presentCadence_.beginSource(keepingStatistics);
    }
    intermediates = std::move(intermediates_);
    intermediates_.reset();
    record_.intermediateWidth = 0;
    record_.intermediateHeight = 0;
    ++planeTextureFlushes_;
  }
  if (intermediates) queue_->releaseOnContext(std::move(intermediates));
  queue_->sync([this] { textureCache_->drain(); });
}

GpuVideoRenderer::SubmittedColor GpuVideoRenderer::makeSubmittedColorLocked(
    ShaderPath shader, std::optional<core::VideoColorContract> contract, p::FourCharCode pixelFormatType) const {
  std::optional<core::VideoColorContract> input;
  if (followsInputColorContract_ && contract) {
    input = *contract;
    input->range = color::isFullRangeSignal(pixelFormatType, signalRangeOverride_) ? core::SignalRange::full
                                                                                   : core::SignalRange::video;
  }
  return SubmittedColor{record_.currentTransfer, input, shader};
}

void GpuVideoRenderer::recordSubmittedColor(ShaderPath shader, std::optional<core::VideoColorContract> contract,
                                            p::FourCharCode pixelFormatType) {
  std::lock_guard render(renderLock_);
  submittedColor_ = makeSubmittedColorLocked(shader, contract, pixelFormatType);
}

void GpuVideoRenderer::setDisplayTick(std::optional<VideoDisplayTick> tick) {
  std::lock_guard lock(bufferLock_);
  displayTick_ = tick;
}

// ---- Readers ----

std::uint64_t GpuVideoRenderer::presentedFrameTotal() const {
  std::lock_guard lock(bufferLock_);
  return presentCadence_.totalFrames();
}

CadenceWindow GpuVideoRenderer::takeCadenceWindow() {
  std::lock_guard lock(bufferLock_);
  return presentCadence_.takeWindow();
}

PresentedFrameIntervals GpuVideoRenderer::presentedIntervals() const {
  std::lock_guard lock(bufferLock_);
  return presentCadence_.intervals();
}

std::optional<double> GpuVideoRenderer::secondsSinceLastPresentedFrame() const {
  const double now = nowSeconds();
  std::lock_guard lock(bufferLock_);
  const double latest = presentCadence_.latestPresentedTime();
  if (latest <= 0) return std::nullopt;
  return now - latest;
}

std::optional<GpuVideoRenderer::FrameGeometry> GpuVideoRenderer::currentFrameGeometry() const {
  std::lock_guard lock(bufferLock_);
  if (!currentPixelBuffer_) return std::nullopt;
  const auto& b = *currentPixelBuffer_;
  FrameGeometry geometry{b.width(), b.height(), b.pixelFormat(), b.planeCount(), {}};
  for (std::size_t plane = 0; plane < b.planeCount(); ++plane) geometry.bytesPerRow.push_back(b.bytesPerRow(plane));
  return geometry;
}

void GpuVideoRenderer::beginCadenceSource() {
  std::lock_guard lock(bufferLock_);
  presentCadence_.beginSource();
}

void GpuVideoRenderer::beginCadenceSource(double connectionStartedAt) {
  std::lock_guard lock(bufferLock_);
  presentCadence_.beginConnectMeasurement(connectionStartedAt);
}

std::optional<DrawableSize> GpuVideoRenderer::lastRenderedDrawableSize(const VideoViewPort& view) const {
  std::lock_guard render(renderLock_);
  if (record_.lastRenderedView != view.identity()) return std::nullopt;
  return submittedDrawableSize_;
}

std::optional<GpuVideoRenderer::SubmittedColor> GpuVideoRenderer::submittedColor() const {
  std::lock_guard render(renderLock_);
  return submittedColor_;
}

std::optional<color::TransferFunction> GpuVideoRenderer::submittedTransfer() const {
  std::lock_guard render(renderLock_);
  if (!submittedColor_) return std::nullopt;
  return submittedColor_->transfer;
}

std::uint64_t GpuVideoRenderer::arrivalPresentedCount() const {
  std::lock_guard render(renderLock_);
  return arrivalPresentedCount_;
}

std::uint64_t GpuVideoRenderer::arrivalDeclinedCount() const {
  std::lock_guard render(renderLock_);
  return arrivalDeclinedCount_;
}

std::uint64_t GpuVideoRenderer::lastRenderedGeneration() const {
  std::lock_guard render(renderLock_);
  return lastRenderedGeneration_;
}

}  // namespace qel::media
