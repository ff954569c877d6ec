#include "services/streamer/adaptive_bitrate_controller.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/runtime/log.hpp"

namespace qel::services {
namespace {

const std::shared_ptr<spdlog::logger>& abrLog() {
  static const auto log = platform::logger("qel.services.abr");
  return log;
}

double clampNonNegative(double value) { return std::isnan(value) ? 0.0 : std::max(value, 0.0); }

std::int64_t truncatedShare(std::int64_t value, double share) {
  return static_cast<std::int64_t>(static_cast<double>(value) * share);
}

}  // namespace

const AdaptiveBitrateController::Thresholds& AdaptiveBitrateController::Thresholds::defaults() {
  static const Thresholds thresholds;
  return thresholds;
}

std::string AdaptiveBitrateController::description(BoundsError error) {
  switch (error) {
    case BoundsError::floorBelowOne: return "adaptive bitrate floor must be at least 1 bit/s";
    case BoundsError::ceilingBelowFloor: return "adaptive bitrate ceiling must not be below the floor";
  }
  return {};
}

std::expected<std::unique_ptr<AdaptiveBitrateController>, AdaptiveBitrateController::BoundsError>
AdaptiveBitrateController::create(std::int64_t initialBps, std::int64_t floorBps, std::int64_t ceilingBps,
                                  const Thresholds& thresholds, const platform::Clocks& clocks) {
  if (floorBps < 1) return std::unexpected(BoundsError::floorBelowOne);
  if (ceilingBps < floorBps) return std::unexpected(BoundsError::ceilingBelowFloor);
  return std::unique_ptr<AdaptiveBitrateController>(
      new AdaptiveBitrateController(initialBps, floorBps, ceilingBps, thresholds, clocks));
}

AdaptiveBitrateController::AdaptiveBitrateController(std::int64_t initialBps, std::int64_t floorBps,
                                                     std::int64_t ceilingBps, const Thresholds& thresholds,
                                                     const platform::Clocks& clocks)
    : clocks_(clocks),
      thresholds_(thresholds),
      floorBps_(floorBps),
      ceilingBps_(ceilingBps),
      targetBps_(std::clamp(initialBps, floorBps, ceilingBps)) {}

AdaptiveBitrateController::Decision AdaptiveBitrateController::ingest(double jitterMs, double throughputMbps,
                                                                      double packetLossPercent,
                                                                      std::int64_t bufferLevel) {
  std::lock_guard guard(lock_);
  const double loss = std::isnan(packetLossPercent) ? 100.0 : std::clamp(packetLossPercent, 0.0, 100.0);
  const double buffer = std::clamp(static_cast<double>(bufferLevel), 0.0, 100.0);
  smooth(loss, clampNonNegative(jitterMs), clampNonNegative(throughputMbps), buffer);

  const double targetMbps = static_cast<double>(targetBps_) / 1'000'000.0;
  const double ratio = targetMbps > 0.01 ? sThroughput_ / targetMbps : 1.0;

  const auto& t = thresholds_;
  const bool severe = sLoss_ >= t.criticalLossPercent || sJitter_ >= t.criticalJitterMs ||
                      sBuffer_ >= t.criticalBufferPercent || ratio < t.minThroughputRatio;
  const bool moderate = sLoss_ >= t.warningLossPercent || ratio < 0.85;
  const bool clean =
      sLoss_ < t.cleanLossPercent && sJitter_ < t.cleanJitterMs && sBuffer_ < t.cleanBufferPercent && ratio >= 0.95;

  if (clean) {
    ++consecutiveClean_;
    consecutiveStress_ = 0;
  } else {
    consecutiveClean_ = 0;
    consecutiveStress_ = (severe || moderate) ? consecutiveStress_ + 1 : 0;
  }

  std::int64_t proposal = targetBps_;
  const bool urgent = severe;
  if (severe) {
    proposal = std::max(floorBps_, truncatedShare(targetBps_, 0.75));
  } else if (moderate) {
    proposal = std::max(floorBps_, truncatedShare(targetBps_, 0.9));
  } else if (clean && consecutiveClean_ >= t.consecutiveCleanReportsToProbe && targetBps_ < ceilingBps_) {
    const std::int64_t step = std::max<std::int64_t>(truncatedShare(ceilingBps_, 0.12), 500'000);
    consecutiveClean_ = 0;
    // target + min(step, room) is min(target + step, ceiling) without overflow.
    proposal = targetBps_ + std::min(step, ceilingBps_ - targetBps_);
  }
  const std::int64_t result = std::min(ceilingBps_, std::max(floorBps_, proposal));

  const double change =
      std::abs(static_cast<double>(result) - static_cast<double>(targetBps_)) /
      static_cast<double>(std::max<std::int64_t>(targetBps_, 1));
  if (t.minChangeRatio > change) return Decision::hold();
  const auto now = clocks_.monotonicNow();
  if (!urgent && lastUpdate_ && now - *lastUpdate_ < minApplyInterval_) return Decision::hold();

  const std::int64_t oldTarget = targetBps_;
  targetBps_ = result;
  lastUpdate_ = now;
  if (oldTarget < result) {
    ++upshifts_;
  } else {
    ++downshifts_;
  }
  logChange(oldTarget, result);
  return Decision::apply(result);
}

void AdaptiveBitrateController::smooth(double loss, double jitter, double throughput, double buffer) {
  if (!hadSample_) {
    sLoss_ = loss;
    sJitter_ = jitter;
    sThroughput_ = throughput;
    sBuffer_ = buffer;
    hadSample_ = true;
    return;
  }
  const double alpha = thresholds_.ewmaAlpha;
  sLoss_ = alpha * loss + (1 - alpha) * sLoss_;
  sJitter_ = alpha * jitter + (1 - alpha) * sJitter_;
  sThroughput_ = alpha * throughput + (1 - alpha) * sThroughput_;
  sBuffer_ = alpha * buffer + (1 - alpha) * sBuffer_;
}

void AdaptiveBitrateController::logChange(std::int64_t oldTarget, std::int64_t newTarget) const {
  const auto& log = abrLog();
  if (!log->should_log(spdlog::level::info)) return;
  log->info("ABR {} {}->{} kbps (loss={:.2f}% jitter={:.1f}ms tput={:.2f}/{:.2f}Mbps buf={}%)",
            oldTarget < newTarget ? "UP" : "DOWN", oldTarget / 1000, newTarget / 1000, sLoss_, sJitter_,
            sThroughput_, static_cast<double>(oldTarget) / 1'000'000.0, static_cast<std::int64_t>(sBuffer_));
}

std::int64_t AdaptiveBitrateController::targetBps() const {
  std::lock_guard guard(lock_);
  return targetBps_;
}

std::int64_t AdaptiveBitrateController::ceilingBps() const {
  std::lock_guard guard(lock_);
  return ceilingBps_;
}

std::int64_t AdaptiveBitrateController::floorBps() const {
  std::lock_guard guard(lock_);
  return floorBps_;
}

std::int64_t AdaptiveBitrateController::setCeilingBps(std::int64_t value) {
  std::lock_guard guard(lock_);
  ceilingBps_ = std::max(value, floorBps_);
  targetBps_ = std::min(targetBps_, ceilingBps_);
  return targetBps_;
}

void AdaptiveBitrateController::setFloorBps(std::int64_t value) {
  std::lock_guard guard(lock_);
  floorBps_ = std::min(std::max<std::int64_t>(value, 1), ceilingBps_);
  targetBps_ = std::max(targetBps_, floorBps_);
}

void AdaptiveBitrateController::resetSmoothing() {
  std::lock_guard guard(lock_);
  hadSample_ = false;
  sLoss_ = sJitter_ = sThroughput_ = sBuffer_ = 0;
  consecutiveClean_ = 0;
  consecutiveStress_ = 0;
}

AdaptiveBitrateController::Stats AdaptiveBitrateController::stats() const {
  std::lock_guard guard(lock_);
  return {targetBps_,        ceilingBps_,   floorBps_,  sLoss_,     sJitter_, sThroughput_, sBuffer_,
          consecutiveClean_, consecutiveStress_, downshifts_, upshifts_};
}

}  // namespace qel::services
