// The hybrid transport's per-send statistics reads in quicP2P mode (the
// pending sends, whether the send queue is saturated and the carrier label,
// as the stream sender reads them before every send) against reading the
// direct transport's pending sends alone, in the same run.
//
// Ends with: ratio hybrid-stats-read: <one statistics read ÷ the direct
// read> (goal <= 2), where one statistics read is the three reads' time over
// three, and the allocations each read made (0 expected).
#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>

#include "allocation_counter.hpp"
#include "bench_support.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "transport/direct/quic_direct_transport.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"

namespace {

using namespace qel;

// A direct transport installed as the current one of a hybrid transport in
// quicP2P mode. Nothing connects: the reads take the same locks either way.
struct Fixture {
  Fixture() {
    transport::QUICDirectTransport::Options options;
    options.networkQueue = queue;
    options.environment = transport::Environment{};
    direct = transport::QUICDirectTransport::make(transport::QUICDirectRole::server, false, options);
    hybrid = transport::HybridP2PTransport::make(std::shared_ptr<platform::room::Room>(),
                                                 transport::HybridTransportConfig{},
                                                 {.mainLoop = &mainLoop,
                                                  .pathMonitorQueue = &mainLoop,
                                                  .pathSources = [] { return nullptr; }});
    hybrid->installDirectTransport(transport::makeHybridDirectLeg(direct));
    hybrid->setMode(transport::HybridTransportMode::quicP2P);
  }
  ~Fixture() {
    hybrid.reset();
    direct->stop();
    queue->sync([] {});
  }

  platform::ManualExecutor mainLoop;
  std::shared_ptr<platform::SerialQueue> queue = std::make_shared<platform::SerialQueue>("qel.bench.hybrid-direct");
  std::shared_ptr<transport::QUICDirectTransport> direct;
  std::shared_ptr<transport::HybridP2PTransport> hybrid;
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

double allocationsPerRead = -1;

void BM_HybridStatisticsReads(benchmark::State& state) {
  const auto& hybrid = *fixture().hybrid;
  const auto before = bench::allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(hybrid.rawPendingSends());
    benchmark::DoNotOptimize(hybrid.isRawSendQueueSaturated());
    benchmark::DoNotOptimize(hybrid.transportCarrier());
  }
  allocationsPerRead =
      static_cast<double>(bench::allocations.load() - before) / (3.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HybridStatisticsReads)->Repetitions(5)->ReportAggregatesOnly(false);

void BM_DirectPendingSends(benchmark::State& state) {
  const auto& direct = *fixture().direct;
  for (auto _ : state) benchmark::DoNotOptimize(direct.pendingSends());
}
BENCHMARK(BM_DirectPendingSends)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [](const bench::RecordingReporter& reporter) {
    const auto ours = reporter.seconds("BM_HybridStatisticsReads");
    const auto reference = reporter.seconds("BM_DirectPendingSends");
    std::optional<double> ratio;
    if (ours && reference) {
      std::printf("three statistics reads: %.1f ns; the direct transport's pending sends: %.1f ns\n", *ours * 1e9,
                  *reference * 1e9);
      ratio = (*ours / 3.0) / *reference;
    }
    std::printf("allocations per statistics read: %.3f\n", allocationsPerRead);
    bench::printRatio("hybrid-stats-read", ratio, 2, "<= 2");
    return ratio ? 0 : 1;
  });
}
