// The player's automation status snapshot, which the automation service
// builds on the main loop once a second and after every command.
//
//   ratio snapshot: <µs to build one status snapshot of a playing player ÷
//                    µs of one main-loop post round trip> (goal <= 20)
//
// The player's state is that of a session that plays: every stream label,
// the decoded-format record, a statistics stamp and a process activity held.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "app/automation/player_automation.hpp"
#include "app/support/player_model_parts.hpp"
#include "bench_support.hpp"
#include "platform/audio/process_activity.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/storage/memory_key_value_store.hpp"

namespace {

using namespace qel;

struct SnapshotRig {
  platform::MainExecutor mainLoop;
  std::thread thread{[this] { mainLoop.run(); }};
  std::shared_ptr<app::test::PlayerModelParts> model;

  template <class F>
  auto onMain(F work) {
    std::packaged_task<std::invoke_result_t<F&>()> job(std::move(work));
    auto result = job.get_future();
    mainLoop.post([&job] { job(); });
    return result.get();
  }

  SnapshotRig() {
    model = onMain([this] {
      app::PlayerRuntime runtime;
      runtime.mainLoop = std::shared_ptr<platform::RunLoop>(&mainLoop, [](platform::RunLoop*) {});
      runtime.mediaIngressQueue = runtime.mainLoop;
      runtime.backgroundLoop = runtime.mainLoop;
      runtime.clocks = &platform::SystemClocks::instance();
      runtime.standardDefaults = std::make_shared<platform::MemoryKeyValueStore>();
      runtime.makeRenderer = [] { return std::shared_ptr<app::PlayerRenderer>(); };
      auto created = app::test::PlayerModelParts::create(runtime, "https://service.test",
                                                  std::make_shared<platform::MemoryKeyValueStore>());
      auto& state = created->published();
      state.connectionState.set(core::ConnectionState::connected());
      state.isPlaying.set(true);
      state.streamCodecName.set("H.264/AVC");
      state.streamResolution.set("1920x1080");
      state.streamFPS.set("59.94fps");
      state.streamBitDepth.set(10);
      state.streamChroma.set("4:2:0");
      state.streamColorPrimaries.set("Rec.709");
      state.streamTransferFunction.set("Rec.709");
      state.streamColorMatrix.set("Rec.709");
      state.streamSignalRange.set("Video");
      state.streamAudioChannels.set(2);
      state.streamAudioSampleRate.set(48000);
      created->audioRoad().setRequestedAudioDelay(120);
      auto& main = created->mainState();
      using Json = core::QELJSONValue;
      main.diagnosticsDecodedFormat = Json::object({{"width", Json::integer(1920)},
                                                    {"height", Json::integer(1080)},
                                                    {"pixelFormat", Json::string("x420")},
                                                    {"colour", Json::string("Rec.709")},
                                                    {"colourHasAssumptions", Json::boolean(false)},
                                                    {"evidence", Json::string("stream description")}});
      main.diagnosticReportAt = platform::SystemClocks::instance().wallNow();
      created->session().state().mediaSessionActivity = platform::audio::ProcessActivity::begin({}, "bench");
      return created;
    });
  }
  ~SnapshotRig() {
    onMain([this] {
      model.reset();
      return 0;
    });
    mainLoop.stop();
    thread.join();
  }
};

SnapshotRig& rig() {
  static SnapshotRig instance;
  return instance;
}

void BM_MainLoopRoundTrip(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) benchmark::DoNotOptimize(r.onMain([] { return 1; }));
}
BENCHMARK(BM_MainLoopRoundTrip)->Repetitions(5)->UseRealTime();

// Snapshots are built on the main loop, a batch per round trip, so that the
// hop itself does not count. An iteration's time is the whole batch's: were
// it one snapshot's, the run would go on until the snapshots alone filled
// the minimum time, that many batches over in real time.
constexpr int kSnapshotBatch = 64;

void BM_StatusSnapshot(benchmark::State& state) {
  auto& r = rig();
  constexpr int batch = kSnapshotBatch;
  for (auto _ : state) {
    const auto elapsed = r.onMain([&r] {
      auto& automation = r.model->automation();
      const auto start = std::chrono::steady_clock::now();
      for (int index = 0; index < batch; ++index) benchmark::DoNotOptimize(automation.automationStatusSnapshot());
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    state.SetIterationTime(elapsed);
  }
}
BENCHMARK(BM_StatusSnapshot)->Repetitions(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  (void)rig();  // built before the first timing
  return qel::bench::runBenchmarks(argc, argv, {"BM_MainLoopRoundTrip", "BM_StatusSnapshot"},
                                   "ratio snapshot: missing measurements", [](const auto& times) {
                                     const auto [roundTrip, snapshotBatch] = times;
                                     const double snapshot = snapshotBatch / kSnapshotBatch;
                                     std::printf("snapshot %.2f us, main-loop round trip %.2f us\n", snapshot * 1e6,
                                                 roundTrip * 1e6);
                                     std::printf("ratio snapshot: %.2f (goal <= 20)\n", snapshot / roundTrip);
                                   });
}
