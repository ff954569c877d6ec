// Watches the active media path of one hybrid transport. A repeating check
// samples the transport's byte counters, derives the last interval's
// throughput, publishes TransportStats, feeds the session diagnostics and,
// while the direct path is the mode, decides whether that path has died: no
// byte in either direction on either path for `degradeChecksThreshold`
// checks in a row, once the warm-up grace after the direct path connected
// has passed. Then it asks for the fallback through onQUICDegrade, again on
// every further bad check; it never changes the mode itself.
//
// Times: elapsed intervals and the grace are measured on the loop's
// monotonic clock (an interval never follows a wall-clock step); the
// collector's connection time is wall time.
//
// Threads: made anywhere; start(), stop(), the checks and the owner's
// priming writes run on the main loop. lastMeasuredThroughputBps() is safe
// from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/timer_queue.hpp"
#include "transport/diagnostics_collector.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"

namespace qel::transport {

class QualityMonitor : public std::enable_shared_from_this<QualityMonitor> {
 public:
  struct Config {
    std::int64_t checkIntervalMs = 2000;
    double minThroughputMbps = 0;  // carried, not judged
    double maxRttMs = 0;           // carried, not judged
    std::int64_t degradeChecksThreshold = 3;
    double warmupGraceSeconds = 8.0;
  };

  // Sent and received over the direct path, sent and received over the relay.
  using ByteCounters = std::array<std::uint64_t, 4>;
  struct DirectState {
    bool connected = false;
    bool failedOrDisconnected = false;
  };

  static std::shared_ptr<QualityMonitor> make(Config config, platform::RunLoop& mainLoop);
  QualityMonitor(Config config, platform::RunLoop& mainLoop);
  ~QualityMonitor();
  QualityMonitor(const QualityMonitor&) = delete;
  QualityMonitor& operator=(const QualityMonitor&) = delete;

  // Callbacks, installed by the owner before start().
  std::function<ByteCounters()> getByteCounters;
  std::function<HybridTransportMode()> getCurrentMode;
  std::function<DirectState()> getQUICDirectState;
  std::function<void(const TransportStats&)> onStatsUpdated;
  std::function<void(const std::string& reason)> onQUICDegrade;
  std::shared_ptr<DiagnosticsCollector> diagnosticsCollector;

  // Replaces a running timer; stamps the collector's connection time.
  void start();
  void stop();
  bool isRunning() const { return timerRunning_; }

  void recordFallback();
  void checkQuality();

  // Primed by the owner when the mode becomes the direct path.
  void primeDirectPath(bool isLANHost);

  const Config& config() const { return config_; }
  double lastMeasuredThroughputBps() const { return lastMeasuredThroughputBps_.load(std::memory_order_relaxed); }
  CandidateType lastKnownCandidateType() const { return lastKnownCandidateType_; }
  std::int64_t qualityCheckCount() const { return qualityCheckCount_; }
  std::int64_t degradedQualityCount() const { return degradedQualityCount_; }
  void resetDegradedQualityCount() { degradedQualityCount_ = 0; }
  bool isLANHost() const { return isLANHost_; }
  void setIsLANHost(bool value) { isLANHost_ = value; }
  std::optional<platform::MonotonicClock::time_point> p2pConnectedAt() const { return p2pConnectedAt_; }
  void setP2PConnectedAt(std::optional<platform::MonotonicClock::time_point> at) { p2pConnectedAt_ = at; }

 private:
  void arm(std::uint64_t generation);

  const std::shared_ptr<spdlog::logger> logger_;
  const Config config_;
  platform::RunLoop& mainLoop_;
  platform::TimerHandle timer_;
  std::uint64_t timerGeneration_ = 0;
  bool timerRunning_ = false;
  std::optional<platform::MonotonicClock::time_point> lastStatsCheck_;
  std::optional<std::uint64_t> lastBytesSentP2P_, lastBytesReceivedP2P_, lastBytesSentRelay_, lastBytesReceivedRelay_;
  std::int64_t qualityCheckCount_ = 0;
  std::int64_t degradedQualityCount_ = 0;
  CandidateType lastKnownCandidateType_ = CandidateType::unknown;
  std::atomic<double> lastMeasuredThroughputBps_{0};
  bool isLANHost_ = false;
  std::optional<platform::MonotonicClock::time_point> p2pConnectedAt_;
};

}  // namespace qel::transport
