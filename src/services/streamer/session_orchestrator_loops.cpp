// The session's periodic tasks, its reaction to the transport's modes and
// the transport stamp of every encoded frame.
#include <spdlog/logger.h>

#include <chrono>
#include <string>
#include <system_error>

#include "platform/runtime/sleep.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/viewer_capability_negotiation.hpp"
#include "services/streamer/viewer_configuration_request.hpp"

namespace qel::services {

namespace {

using namespace std::chrono_literals;
using transport::HybridTransportMode;

constexpr platform::Duration kStatisticsInterval = 5s;
constexpr platform::Duration kTransportHealthInterval = 5s;
constexpr platform::Duration kMetadataInterval = 500ms;

// False when the wait was cut short by the task's cancellation: the caller
// then ends at once, as it would at its next check.
asio::awaitable<bool> pause(platform::RunLoop* loop, platform::Duration interval) {
  bool slept = true;
  try {
    // Made before the co_await, and never awaited in a condition: g++ 12
    // mishandles both.
    auto sleep = platform::sleepFor(*loop, interval);
    co_await std::move(sleep);
  } catch (const std::system_error&) {
    slept = false;
  }
  co_return slept;
}

}  // namespace

std::shared_ptr<SessionOrchestrator> SessionOrchestrator::currentSession(const std::weak_ptr<SessionOrchestrator>& weak,
                                                                         std::uint64_t generation) {
  auto self = weak.lock();
  return self && self->isCurrent(generation) ? self : nullptr;
}

void SessionOrchestrator::startTasksLocked(std::uint64_t generation) {
  const auto weak = weak_from_this();
  auto* loop = loop_;
  statsTask_ = platform::spawn(*loop, [weak, loop, generation] { return statisticsLoop(weak, loop, generation); });
  reconnectTask_ =
      platform::spawn(*loop, [weak, loop, generation] { return transportHealthLoop(weak, loop, generation); });
  metadataTask_ = platform::spawn(*loop, [weak, loop, generation] { return metadataLoop(weak, loop, generation); });
}

asio::awaitable<void> SessionOrchestrator::statisticsLoop(std::weak_ptr<SessionOrchestrator> weak,
                                                          platform::RunLoop* loop, std::uint64_t generation) {
  // The first interval is a long one: the encoder's start-up is not a rate.
  auto first = pause(loop, kStatisticsInterval);
  const bool sleptFirst = co_await std::move(first);
  if (!sleptFirst) co_return;
  for (;;) {
    auto next = pause(loop, kStatisticsInterval);
    const bool slept = co_await std::move(next);
    if (!slept) co_return;
    const auto self = currentSession(weak, generation);
    if (!self) co_return;
    self->publishStatistics();
  }
}

asio::awaitable<void> SessionOrchestrator::transportHealthLoop(std::weak_ptr<SessionOrchestrator> weak,
                                                               platform::RunLoop* loop, std::uint64_t generation) {
  for (;;) {
    auto next = pause(loop, kTransportHealthInterval);
    const bool slept = co_await std::move(next);
    if (!slept) co_return;
    const auto self = currentSession(weak, generation);
    if (!self) co_return;
    self->checkTransportHealth();
  }
}

asio::awaitable<void> SessionOrchestrator::metadataLoop(std::weak_ptr<SessionOrchestrator> weak,
                                                        platform::RunLoop* loop, std::uint64_t generation) {
  // What was last published belongs to this session alone: a new session
  // starts with none, so its first observed configuration is published.
  StreamMetadataPublication publication;
  for (;;) {
    auto next = pause(loop, kMetadataInterval);
    const bool slept = co_await std::move(next);
    if (!slept) co_return;
    const auto self = currentSession(weak, generation);
    if (!self) co_return;
    self->publishMetadataIfChanged(publication, generation);
  }
}

void SessionOrchestrator::publishMetadataIfChanged(StreamMetadataPublication& publication, std::uint64_t generation) {
  std::optional<core::VideoEncoderConfig> config;
  {
    const std::lock_guard lock(lifecycleLock_);
    if (videoPipeline_) config = videoPipeline_->observedConfiguration();
  }
  const auto audio = currentAudioMetadata();
  std::optional<color::CapturedHDRMetadata> hdr;
  if (config) hdr = preparedHDRMetadata(config->colorContract());
  // A stop while the blocks were read takes the audio pipeline away
  // between them: the stopping session would describe its stream as one
  // without sound, and viewers would take that for the stream's news.
  if (!isCurrent(generation)) return;
  if (!publication.observe(config, audio, hdr) || !config) return;
  publishStreamDescription(*currentCallbacks(), *config, audio, hdr);
}

void SessionOrchestrator::publishStatistics() {
  const auto snapshot = diagnostics_->takeIntervalSnapshot();
  // An idle capture says nothing rather than a stream of zeros.
  if (snapshot.fps < 0.1) return;
  const auto callbacks = currentCallbacks();
  if (callbacks->onIntervalSnapshot) callbacks->onIntervalSnapshot(snapshot);
  if (callbacks->onStatsUpdate) callbacks->onStatsUpdate(core::makeDiagnosticReport(*diagnostics_, std::nullopt));
  logger_->info("Stats: {:.1f}fps {:.1f}Mbps cap={:.1f}ms enc={:.1f}ms send={:.1f}ms peak_enc={:.1f}ms drops={}",
                snapshot.fps, snapshot.bitrateMbps, snapshot.avgCaptureMs, snapshot.avgEncodeMs, snapshot.avgSendMs,
                snapshot.peakEncodeMs, snapshot.drops);
}

void SessionOrchestrator::checkTransportHealth() {
  const auto selector = transportSelector();
  if (selector && selector->state().isActiveTierAvailable()) return;
  // Reconnecting is the transport's own work; the session only moves to a
  // tier that is usable, if any, and counts the attempt.
  logger_->warn("Transport unhealthy, requesting escalation");
  if (selector) selector->reevaluate();
  diagnostics_->reconnectAttempts.fetch_add(1, std::memory_order_relaxed);
  // A transport that gave its last tier up does not try it again by itself,
  // so a relay that comes back would stay unused: it is asked to, once a
  // check, while it stays down. One that is still connecting is left to it.
  if (!selector || !isTransportStranded(*selector)) return;
  const auto retry = currentCallbacks()->onTransportRetryNeeded;
  if (!retry) return;
  logger_->info("No further transport tier, asking the transport to connect again");
  retry();
}

bool SessionOrchestrator::isTransportStranded(const TransportSelector& selector) {
  const auto mode =
      bitratePolicy_.locked([](const SessionBitratePolicy::State& state) { return state.activeTransportMode; });
  return mode == HybridTransportMode::disconnected && selector.isOnLastTier() &&
         !selector.state().isActiveTierAvailable();
}

void SessionOrchestrator::handleTransportModeChange(HybridTransportMode mode) {
  bitratePolicy_.locked([mode](SessionBitratePolicy::State& state) { state.activeTransportMode = mode; });
  bitratePolicy_.applyBitratePolicy("Transport changed to " + std::string(transport::hybridTransportModeText(mode)));
  const auto selector = transportSelector();
  if (!selector) return;
  using core::TransportTier;
  switch (mode) {
    case HybridTransportMode::disconnected:
      selector->markUnavailable(TransportTier::p2pQuic);
      selector->markUnavailable(TransportTier::relayQuic);
      break;
    case HybridTransportMode::connecting: break;
    case HybridTransportMode::quicP2P: selector->markAvailable(TransportTier::p2pQuic); break;
    case HybridTransportMode::quicRelay:
      selector->markAvailable(TransportTier::relayQuic);
      selector->markUnavailable(TransportTier::p2pQuic);
      break;
  }
  // A viewer that joins on the new path needs a picture it can start from.
  if (mode == HybridTransportMode::quicP2P || mode == HybridTransportMode::quicRelay)
    encoderUpdateChannel_->send(core::EncoderUpdate::forceKeyframe());
  // The old path's loss and jitter say nothing about the new one.
  if (const auto adaptive = bitratePolicy_.adaptiveBitrate()) adaptive->resetSmoothing();
}

void SessionOrchestrator::forwardEncodedFrame(const core::EncodedFrameData& frame) {
  stampTransportMode();
  if (const auto callback = currentCallbacks()->onVideoFrame) callback(frame);
}

void SessionOrchestrator::stampTransportMode() {
  const auto selector = transportSelector();
  const bool direct = selector && selector->state().activeTier == core::TransportTier::p2pQuic;
  diagnostics_->transportMode.store(direct ? 1 : 2, std::memory_order_relaxed);
}

// Viewer reports. The negotiation lock is the outermost of the
// orchestrator's, so whatever negotiation does under it may take the others.

void SessionOrchestrator::handleViewerCapabilities(const platform::Json& report) {
  const std::lock_guard negotiation(viewerNegotiationLock_);
  const auto pipeline = videoPipeline();
  if (!pipeline) return;
  const auto running = pipeline->encoderConfig();
  // The record stays merged even when no format fits it: the viewer still
  // cannot decode what it did not report.
  const auto record = bitratePolicy_.locked([&report](SessionBitratePolicy::State& state) {
    state.negotiatedViewerCapabilities = mergeViewerCapabilities(state.negotiatedViewerCapabilities, report);
    return *state.negotiatedViewerCapabilities;
  });
  const auto change =
      planViewerCapabilityChange(running, record, report, profile_.video.maxBitrate, allowHDRToSDRFallback());
  if (!change) {
    reportViewerError(change.error());
    return;
  }
  if (logger_->should_log(spdlog::level::info)) logger_->info("{}", change->logLine);
  bitratePolicy_.locked([cap = change->bitrateCapBps](SessionBitratePolicy::State& state) {
    state.receiverBitrateCeilingBps = narrowedReceiverCeiling(state.receiverBitrateCeilingBps, cap);
  });
  bitratePolicy_.applyBitratePolicy("Viewer bitrate capability");
  if (change->formatUnchanged) return;
  applyViewerCompatibleConfiguration(change->config, change->reason);
  requestKeyframe();
}

void SessionOrchestrator::handleViewerCodecRequest(const std::string& codec, const std::string& chroma,
                                                   std::int64_t bitDepth) {
  // Reading and parsing need no negotiation lock; applying takes it.
  const auto pipeline = videoPipeline();
  if (!pipeline) return;
  const auto requested =
      viewerRequestedConfiguration(pipeline->encoderConfig(), codec, chroma, bitDepth, allowHDRToSDRFallback());
  if (!requested) {
    reportViewerError(requested.error());
    return;
  }
  if (logger_->should_log(spdlog::level::info)) logger_->info("{}", viewerCodecRequestLogLine(*requested));
  applyViewerCompatibleConfiguration(*requested, "Viewer codec request");
  requestKeyframe();
}

void SessionOrchestrator::applyViewerCompatibleConfiguration(const core::VideoEncoderConfig& requested,
                                                             const std::optional<std::string>& reason) {
  const std::lock_guard negotiation(viewerNegotiationLock_);
  const auto record = bitratePolicy_.locked(
      [](const SessionBitratePolicy::State& state) { return state.negotiatedViewerCapabilities; });
  const auto adapted = adaptRequestedConfiguration(requested, record, allowHDRToSDRFallback());
  if (!adapted) {
    reportViewerError(adapted.error());
    return;
  }
  auto why = viewerConfigurationReason(requested, *adapted, reason);
  // The reason is stored under the same lifecycle lock that saw the session
  // running, so a stop in between cannot leave it behind for the next one.
  const std::lock_guard lifecycle(lifecycleLock_);
  const auto sent = bitratePolicy_.locked([&](SessionBitratePolicy::State& state) {
    return queueViewerConfiguration(bitratePolicy_, state, requested, *adapted, running_, *encoderUpdateChannel_);
  });
  if (sent) pendingConfigReason_ = PendingConfigurationReason{*sent, std::move(why)};
}

bool SessionOrchestrator::allowHDRToSDRFallback() const {
  const auto callbacks = currentCallbacks();
  return callbacks->allowHDRToSDRFallback && callbacks->allowHDRToSDRFallback();
}

void SessionOrchestrator::reportViewerError(const codecs::VTSessionError& error) {
  if (const auto callback = currentCallbacks()->onError) callback(VideoPipelineError{error});
}

}  // namespace qel::services
