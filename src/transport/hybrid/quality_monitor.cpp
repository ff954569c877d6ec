/*
 * Turns cumulative byte counters into a rate per interval on a timer that re-arms itself, and
 * counts idle checks to judge the direct path. start() and stop() each advance a generation
 * number, and a tick carrying an older number does nothing. A check samples, publishes statistics
 * and diagnostics, then judges by the connect time and bad-check count that primeDirectPath()
 * sets. Samples survive stop(), so the first interval after a restart spans the pause in both
 * bytes and time.
 */
#include "transport/hybrid/quality_monitor.hpp"

#include <chrono>
#include <cmath>

#include <spdlog/spdlog.h>

#include "transport/transport_loggers.hpp"

namespace qel::transport {

namespace {

// Without an earlier sample the whole total counts as moved. With one, 1500 after 900 gives 600,
// while 40 after 900 gives 0 instead of wrapping round to a huge unsigned number; the next check
// then measures from 40.
std::uint64_t delta(std::uint64_t total, std::optional<std::uint64_t> previous) {
  if (!previous) return total;
  return total >= *previous ? total - *previous : 0;  // a restarted counter counts nothing
}

std::string_view modeLabel(HybridTransportMode mode) {
  switch (mode) {
    case HybridTransportMode::quicP2P: return "QUIC-P2P";
    case HybridTransportMode::quicRelay: return "QUIC-Relay";
    default: return hybridTransportModeText(mode);
  }
}

double seconds(platform::Duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

// weak_from_this() in arm() needs a shared owner. A monitor built without one would get an empty
// weak pointer, and its ticks would do nothing.
std::shared_ptr<QualityMonitor> QualityMonitor::make(Config config, platform::RunLoop& mainLoop) {
  return std::make_shared<QualityMonitor>(config, mainLoop);
}

QualityMonitor::QualityMonitor(Config config, platform::RunLoop& mainLoop)
    : logger_(transportLogger(TransportLoggerOwner::qualityMonitor)), config_(config), mainLoop_(mainLoop) {}

QualityMonitor::~QualityMonitor() { timer_.cancel(); }

void QualityMonitor::start() {
  timer_.cancel();
  if (diagnosticsCollector) diagnosticsCollector->diagnostics().session->setConnectionTime(mainLoop_.clocks().wallNow());
  timerRunning_ = true;
  arm(++timerGeneration_);
}

void QualityMonitor::stop() {
  timer_.cancel();
  timerRunning_ = false;
  ++timerGeneration_;
}

// One tick at a time: the next is armed only after this one's check ran, so
// checks never overlap.
void QualityMonitor::arm(std::uint64_t generation) {
  // An interval of zero or less becomes 1 ms.
  const auto period = std::chrono::milliseconds(std::max<std::int64_t>(config_.checkIntervalMs, 1));
  timer_ = mainLoop_.after(period, [weak = weak_from_this(), generation] {
    const auto self = weak.lock();
    if (!self || self->timerGeneration_ != generation) return;
    self->checkQuality();
    // The check's callbacks may have called stop() or start(). Either one changed the generation,
    // so this chain ends here and no second one runs beside it.
    if (self->timerGeneration_ == generation) self->arm(generation);
  });
}

void QualityMonitor::recordFallback() {
  isLANHost_ = false;
  degradedQualityCount_ = 0;
}

void QualityMonitor::primeDirectPath(bool isLANHost) {
  p2pConnectedAt_ = mainLoop_.clocks().monotonicNow();
  isLANHost_ = isLANHost;
  degradedQualityCount_ = 0;
}

void QualityMonitor::checkQuality() {
  const auto mode = getCurrentMode ? getCurrentMode() : HybridTransportMode::disconnected;
  const auto now = mainLoop_.clocks().monotonicNow();
  const double elapsed = lastStatsCheck_ ? seconds(now - *lastStatsCheck_) : 0.0;

  double throughputMbps = 0;
  bool trafficSeen = false;
  if (elapsed > 0 && getByteCounters) {
    const auto totals = getByteCounters();
    const auto sent = delta(totals[0], lastBytesSentP2P_) + delta(totals[2], lastBytesSentRelay_);
    const auto received = delta(totals[1], lastBytesReceivedP2P_) + delta(totals[3], lastBytesReceivedRelay_);
    // The busier direction stands for the path, not the sum. With 1,000,000 bytes sent and
    // 5,000,000 received in 2 s, the stored rate is 2,500,000 bytes per second and throughputMbps
    // is 20.
    const auto peak = std::max(sent, received);
    lastMeasuredThroughputBps_.store(double(peak) / elapsed, std::memory_order_relaxed);
    lastBytesSentP2P_ = totals[0];
    lastBytesReceivedP2P_ = totals[1];
    lastBytesSentRelay_ = totals[2];
    lastBytesReceivedRelay_ = totals[3];
    throughputMbps = double(peak) * 8.0 / (elapsed * 1'000'000.0);
    trafficSeen = peak != 0;
  }
  lastStatsCheck_ = now;

  // Modes other than these two keep the last known type.
  if (mode == HybridTransportMode::quicP2P) {
    lastKnownCandidateType_ = isLANHost_ ? CandidateType::host : CandidateType::srflx;
  } else if (mode == HybridTransportMode::quicRelay) {
    lastKnownCandidateType_ = CandidateType::relay;
  }

  // Cumulative totals, read again: the statistics report what moved in all.
  const ByteCounters totals = getByteCounters ? getByteCounters() : ByteCounters{};
  const TransportStats stats{.mode = mode,
                             .candidateType = lastKnownCandidateType_,
                             .throughputMbps = throughputMbps,
                             .rttMs = 0,
                             .packetLossPercent = 0,
                             .bytesSent = totals[0] + totals[2],
                             .bytesReceived = totals[1] + totals[3]};
  if (diagnosticsCollector) {
    const auto& diagnostics = diagnosticsCollector->diagnostics();
    diagnostics.transport->rttMs = 0;
    diagnostics.transport->packetLossPercent = 0;
    diagnostics.throughput->raiseTo(totals[0] + totals[1] + totals[2] + totals[3]);
  }
  if (onStatsUpdated) onStatsUpdated(stats);

  if (qualityCheckCount_ % 5 == 0) {
    logger_->info("{} stats: {}, throughput={:.1f}Mbps", modeLabel(mode), candidateTypeText(lastKnownCandidateType_),
                  throughputMbps);
  }
  ++qualityCheckCount_;

  if (mode != HybridTransportMode::quicP2P) return;
  const double sinceConnect = p2pConnectedAt_ ? seconds(mainLoop_.clocks().monotonicNow() - *p2pConnectedAt_) : 0.0;

  // A missing or failed direct transport is reported at once, even during the warm-up grace, and
  // leaves the count alone.
  if (!getQUICDirectState) {
    if (onQUICDegrade) onQUICDegrade("QUIC transport instance lost");
    return;
  }
  if (getQUICDirectState().failedOrDisconnected) {
    if (onQUICDegrade) onQUICDegrade("QUIC transport state: failed/disconnected");
    return;
  }

  // With the default 8 s grace an idle check at 9 s still resets the count, and those at 11, 13
  // and 15 s make it 1, 2 and 3, so the third asks for the fallback. Without a connect time
  // sinceConnect stays 0 and idle checks are not counted.
  if (sinceConnect <= config_.warmupGraceSeconds + 2.0 || trafficSeen) {
    degradedQualityCount_ = 0;
    return;
  }
  ++degradedQualityCount_;
  if (degradedQualityCount_ >= config_.degradeChecksThreshold && onQUICDegrade) {
    onQUICDegrade("Quality degraded (throughput=" + std::to_string(static_cast<std::int64_t>(throughputMbps)) + "Mbps)");
  }
}

}  // namespace qel::transport
