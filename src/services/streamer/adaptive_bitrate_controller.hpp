// Adaptive bitrate: turns the sender's periodic network reports (jitter,
// throughput, loss, send-buffer fill) into decisions about the encoder's
// target. Each measure is smoothed (EWMA); severe stress cuts the target to
// 75 % at once, moderate stress to 90 %, and only a run of clean reports
// probes upward. Small or too frequent changes are held. The controller
// only decides: it owns no encoder and sends nothing. Logs through
// "qel.services.abr".
//
// Thread note: every member may be called from any thread; one mutex
// serialises them, ingest holds it for the whole decision (log line
// included), so decisions are totally ordered.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/clocks.hpp"

namespace qel::services {

class AdaptiveBitrateController {
 public:
  struct Thresholds {
    double criticalLossPercent = 2.0;
    double warningLossPercent = 0.8;
    double criticalJitterMs = 80;
    double criticalBufferPercent = 80;
    double minThroughputRatio = 0.7;
    double cleanLossPercent = 0.3;
    double cleanJitterMs = 30;
    double cleanBufferPercent = 50;
    std::int64_t consecutiveCleanReportsToProbe = 3;
    double minChangeRatio = 0.04;
    double ewmaAlpha = 0.35;

    static const Thresholds& defaults();
    friend bool operator==(const Thresholds&, const Thresholds&) = default;
  };

  struct Stats {
    std::int64_t targetBps = 0;
    std::int64_t ceilingBps = 0;
    std::int64_t floorBps = 0;
    double smoothedLossPercent = 0;
    double smoothedJitterMs = 0;
    double smoothedThroughputMbps = 0;
    double smoothedBufferPercent = 0;
    std::int64_t consecutiveCleanReports = 0;
    std::int64_t consecutiveStressReports = 0;
    std::int64_t totalDownshifts = 0;
    std::int64_t totalUpshifts = 0;
    friend bool operator==(const Stats&, const Stats&) = default;
  };

  // apply carries the new target (bits per second); hold carries nothing.
  struct Decision {
    std::optional<std::int64_t> applyBps;
    static Decision apply(std::int64_t bps) { return {bps}; }
    static Decision hold() { return {}; }
    bool isApply() const { return applyBps.has_value(); }
    friend bool operator==(const Decision&, const Decision&) = default;
  };

  enum class BoundsError : std::uint8_t { floorBelowOne, ceilingBelowFloor };
  static std::string description(BoundsError error);

  // The target starts at initialBps clamped into floor...ceiling. Bounds
  // with a floor below 1 or a ceiling below the floor are refused: the
  // invariant 1 <= floor <= target <= ceiling could not hold.
  static std::expected<std::unique_ptr<AdaptiveBitrateController>, BoundsError> create(
      std::int64_t initialBps, std::int64_t floorBps, std::int64_t ceilingBps,
      const Thresholds& thresholds = Thresholds::defaults(),
      const platform::Clocks& clocks = platform::SystemClocks::instance());

  Decision ingest(double jitterMs, double throughputMbps, double packetLossPercent, std::int64_t bufferLevel);

  std::int64_t targetBps() const;
  std::int64_t ceilingBps() const;
  std::int64_t floorBps() const;
  // ceiling = max(value, floor), the target lowered to it; returns the target.
  std::int64_t setCeilingBps(std::int64_t value);
  // floor = min(max(value, 1), ceiling), the target raised to it.
  void setFloorBps(std::int64_t value);
  // Averaging restarts with the next report; target, limits and totals stay.
  void resetSmoothing();
  Stats stats() const;

 private:
  AdaptiveBitrateController(std::int64_t initialBps, std::int64_t floorBps, std::int64_t ceilingBps,
                            const Thresholds& thresholds, const platform::Clocks& clocks);

  void smooth(double loss, double jitter, double throughput, double buffer);
  void logChange(std::int64_t oldTarget, std::int64_t newTarget) const;

  const platform::Clocks& clocks_;
  const Thresholds thresholds_;
  static constexpr platform::Duration minApplyInterval_ = std::chrono::milliseconds(750);

  mutable std::mutex lock_;
  // The following fields are guarded by lock_.
  std::int64_t floorBps_ = 1;
  std::int64_t ceilingBps_ = 1;
  std::int64_t targetBps_ = 1;
  bool hadSample_ = false;
  double sLoss_ = 0;
  double sJitter_ = 0;
  double sThroughput_ = 0;
  double sBuffer_ = 0;
  std::int64_t consecutiveClean_ = 0;
  std::int64_t consecutiveStress_ = 0;
  std::int64_t downshifts_ = 0;
  std::int64_t upshifts_ = 0;
  std::optional<platform::MonotonicClock::time_point> lastUpdate_;  // absent: the distant past
};

}  // namespace qel::services
