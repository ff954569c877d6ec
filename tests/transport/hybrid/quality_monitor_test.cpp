// The quality monitor on virtual time: its sampling, statistics and
// diagnostics, and when it asks for the fallback from the direct path.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/hybrid/quality_monitor.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Mode = HybridTransportMode;

// Drives a quality monitor on a manual executor, so its periodic checks run only when a test
// advances the clock. The monitor pulls byte counters, mode and direct-path state from the fixture
// through callbacks, and pushes statistics and fallback requests back into two vectors. A test
// changes the fixture's fields between ticks and then reads what was pushed. Silence on the direct
// path has to last three checks and fall outside the grace period before a fallback is requested,
// whereas a lost or failed transport is reported on each check.
class QualityMonitorTest : public ::testing::Test {
 protected:
  QualityMonitorTest() {
    // The callbacks read the fixture's fields at the moment of each check, so a test can assign to
    // counters, mode or direct at any time without wiring the monitor again.
    monitor->getByteCounters = [this] { return counters; };
    monitor->getCurrentMode = [this] { return mode; };
    monitor->getQUICDirectState = [this] { return direct; };
    monitor->onStatsUpdated = [this](const TransportStats& stats) { samples.push_back(stats); };
    monitor->onQUICDegrade = [this](const std::string& reason) { degrades.push_back(reason); };
  }

  // One timer tick of the running monitor.
  void tick() { loop.advance(2s); }

  // Declared before the monitor because the monitor's initializer takes it, and members are
  // initialised in declaration order.
  platform::ManualExecutor loop;
  std::shared_ptr<QualityMonitor> monitor = QualityMonitor::make(
      {.checkIntervalMs = 2000, .minThroughputMbps = 20, .maxRttMs = 300, .degradeChecksThreshold = 3,
       .warmupGraceSeconds = 8.0},
      loop);
  // The order is direct sent, direct received, relay sent, relay received. Sent totals therefore
  // add elements 0 and 2, received totals elements 1 and 3.
  QualityMonitor::ByteCounters counters{};
  Mode mode = Mode::quicP2P;
  QualityMonitor::DirectState direct{.connected = true, .failedOrDisconnected = false};
  std::vector<TransportStats> samples;
  std::vector<std::string> degrades;
};

TEST_F(QualityMonitorTest, RelayModeReportsRelayCandidateAndNeverDegrades) {
  mode = Mode::quicRelay;
  monitor->start();
  for (int i = 0; i < 10; ++i) tick();
  ASSERT_EQ(samples.size(), 10u);
  for (const auto& stats : samples) {
    EXPECT_EQ(stats.mode, Mode::quicRelay);
    EXPECT_EQ(stats.candidateType, CandidateType::relay);
    EXPECT_EQ(stats.rttMs, 0);
    EXPECT_EQ(stats.packetLossPercent, 0);
  }
  EXPECT_TRUE(degrades.empty());
}

TEST_F(QualityMonitorTest, ThirdSilentCheckAfterGraceAsksForFallbackAndKeepsAsking) {
  monitor->primeDirectPath(false);
  // The grace runs from primeDirectPath, not from start, so spending it before the timer exists
  // lets the very first tick count as silent.
  loop.advance(11s);  // past the 8 + 2 s grace
  monitor->start();
  tick();  // samples nothing: the first check has no interval
  EXPECT_TRUE(degrades.empty());
  tick();
  EXPECT_TRUE(degrades.empty());
  tick();
  // Ticks one to three bring the streak to the threshold of 3, and the request goes out on the
  // check that reaches it.
  EXPECT_EQ(degrades, (std::vector<std::string>{"Quality degraded (throughput=0Mbps)"}));
  tick();  // the streak is not reset by asking
  EXPECT_EQ(degrades.size(), 2u);
  EXPECT_EQ(monitor->degradedQualityCount(), 4);
}

TEST_F(QualityMonitorTest, AnyTrafficOnEitherPathRestartsTheCount) {
  monitor->primeDirectPath(false);
  loop.advance(11s);
  monitor->start();
  tick();  // an interval that was not sampled counts as silent
  tick();
  EXPECT_EQ(monitor->degradedQualityCount(), 2);
  // One byte is enough to reset the streak, far below minThroughputMbps. Afterwards three more
  // silent ticks are needed, which is why the request comes only at the last one.
  counters[3] += 1;  // one byte received over the relay
  tick();
  EXPECT_EQ(monitor->degradedQualityCount(), 0);
  tick();
  tick();
  EXPECT_TRUE(degrades.empty());
  tick();
  EXPECT_EQ(degrades.size(), 1u);
}

TEST_F(QualityMonitorTest, NothingIsBadWithinTheGraceAfterConnecting) {
  monitor->start();
  monitor->primeDirectPath(true);
  // The fifth tick lands exactly on the 10 s limit and is still excused, so the streak stays at 0
  // although no byte ever moved.
  for (int i = 0; i < 5; ++i) tick();  // 10 s: within 8 + 2 s
  EXPECT_TRUE(degrades.empty());
  EXPECT_EQ(monitor->degradedQualityCount(), 0);
  EXPECT_EQ(samples.back().candidateType, CandidateType::host);
}

TEST_F(QualityMonitorTest, DirectStateDecidesBeforeTraffic) {
  struct Case {
    bool stateCallback;
    bool dropped;
    const char* reason;
  };
  for (const auto& c : {Case{false, false, "QUIC transport instance lost"},
                        Case{true, true, "QUIC transport state: failed/disconnected"}}) {
    degrades.clear();
    // An absent callback stands for a transport that no longer exists. The second case installs it
    // again, this time reporting a dropped connection.
    monitor->getQUICDirectState = nullptr;
    if (c.stateCallback) monitor->getQUICDirectState = [this] { return direct; };
    direct.failedOrDisconnected = c.dropped;
    monitor->primeDirectPath(false);
    monitor->start();
    tick();
    counters[1] += 1000;  // traffic does not help
    tick();
    // Both ticks fall within the grace period and both report, so neither the grace nor the
    // threshold applies to a broken direct state. The silent streak is left at 0.
    EXPECT_EQ(degrades, (std::vector<std::string>{c.reason, c.reason})) << c.reason;
    EXPECT_EQ(monitor->degradedQualityCount(), 0);
    monitor->stop();
  }
}

TEST_F(QualityMonitorTest, ThroughputOfAnIntervalAndCumulativeTotals) {
  counters = {100, 200, 300, 400};
  monitor->start();
  tick();
  EXPECT_EQ(samples[0].throughputMbps, 0);  // the first check samples nothing
  EXPECT_EQ(monitor->lastMeasuredThroughputBps(), 0);
  tick();  // against absent samples: the whole totals count
  // The larger direction is measured: 200 + 400 = 600 bytes received against 100 + 300 = 400 sent,
  // over 2 s.
  EXPECT_DOUBLE_EQ(monitor->lastMeasuredThroughputBps(), 600 / 2.0);
  counters[1] += 5'000'000;
  tick();
  // 5,000,000 bytes in 2 s are 2,500,000 bytes per second, and times 8 that is 20 Mbps.
  EXPECT_DOUBLE_EQ(samples.back().throughputMbps, 20.0);
  EXPECT_DOUBLE_EQ(monitor->lastMeasuredThroughputBps(), 2'500'000);
  EXPECT_EQ(samples.back().bytesSent, 400u);
  EXPECT_EQ(samples.back().bytesReceived, 5'000'600u);
}

TEST_F(QualityMonitorTest, ACounterThatGoesBackCountsNothing) {
  counters = {1000, 0, 0, 0};
  monitor->start();
  tick();
  tick();
  // Falling from 1000 to 10 would give a negative difference, so the interval counts as 0. The 10
  // still becomes the new baseline, and the next reading of 20 yields 10 bytes over 2 s.
  counters = {10, 0, 0, 0};  // the direct transport was replaced
  tick();
  EXPECT_EQ(monitor->lastMeasuredThroughputBps(), 0);
  counters = {20, 0, 0, 0};
  tick();
  EXPECT_DOUBLE_EQ(monitor->lastMeasuredThroughputBps(), 10 / 2.0);
}

TEST_F(QualityMonitorTest, CollectorTakesStartTimeZerosAndNeverDecreasingBytes) {
  auto collector = std::make_shared<DiagnosticsCollector>();
  // A leftover value that the first relay check has to overwrite with 0.
  collector->diagnostics().transport->rttMs = 12;
  monitor->diagnosticsCollector = collector;
  mode = Mode::quicRelay;
  counters = {1000, 2000, 1000, 1000};
  monitor->start();
  EXPECT_EQ(collector->diagnostics().session->connectionTime(), loop.clocks().wallNow());
  tick();
  EXPECT_EQ(collector->diagnostics().throughput->bytesTransferred, 5000u);
  EXPECT_EQ(collector->diagnostics().transport->rttMs, 0);
  // The sum drops from 5000 to 3000, but the collector keeps the highest total it has seen.
  counters = {1000, 1000, 1000, 0};
  tick();
  EXPECT_EQ(collector->diagnostics().throughput->bytesTransferred, 5000u);

  loop.advance(1s);
  monitor->start();  // a restart moves the connection time
  EXPECT_EQ(collector->diagnostics().session->connectionTime(), loop.clocks().wallNow());
}

TEST_F(QualityMonitorTest, WithoutACollectorTheChecksStillRun) {
  ASSERT_FALSE(monitor->diagnosticsCollector);
  mode = Mode::quicRelay;
  monitor->start();
  tick();
  counters = {1000, 2000, 1000, 1000};
  tick();
  EXPECT_EQ(samples.size(), 2u);
  EXPECT_DOUBLE_EQ(monitor->lastMeasuredThroughputBps(), 3000 / 2.0);  // received: 2000 + 1000
}

TEST_F(QualityMonitorTest, SecondStartReplacesTheTimerAndStopEndsTheChecks) {
  monitor->start();
  loop.advance(1s);
  monitor->start();
  // Two seconds after the first start its timer would have fired. The second start counts its
  // interval afresh, so the first sample comes at 3 s.
  loop.advance(1s);
  EXPECT_TRUE(samples.empty());  // the first timer is gone
  loop.advance(1s);
  EXPECT_EQ(samples.size(), 1u);
  monitor->stop();
  loop.advance(10s);
  EXPECT_EQ(samples.size(), 1u);
}

TEST_F(QualityMonitorTest, TicksAfterTheMonitorIsGoneDoNothing) {
  monitor->start();
  // The executor outlives the monitor and may still hold its timer, so a pending tick must neither
  // keep the monitor alive nor touch it.
  monitor.reset();
  loop.advance(10s);
  EXPECT_TRUE(samples.empty());
}

TEST_F(QualityMonitorTest, LogsEveryFifthCheckFromTheFirst) {
  const qel::test_support::LogCapture capture(transportLogger(TransportLoggerOwner::qualityMonitor));
  mode = Mode::connecting;
  monitor->start();
  for (int i = 0; i < 11; ++i) tick();
  const auto& lines = capture.messages();
  // Of eleven checks, the first, sixth and eleventh write a line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "connecting stats: unknown, throughput=0.0Mbps");
}

}  // namespace
}  // namespace qel::transport
