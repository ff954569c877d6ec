// The statistics task's share of the main loop: the main-thread CPU time of
// the ten 100 ms steps of one second of play (the once-a-second step with
// its transport sample, report, decoder query and playback diagnostics
// included), with a relay receiver, the codec layer's decoder and a fed
// audio meter in place, against the second they cover.
//
//   ratio stats-main-share: <main-thread seconds of ten steps ÷ 1 s> (goal <= 0.005)
//
// The steps run on a ManualExecutor driven by this thread; the decoder's
// query is answered on the decoder's own queue, and the wait for it is
// spent asleep, so only the main loop's own work is counted.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/support/player_model_parts.hpp"
#include "app/support/manual_player_runtime.hpp"
#include "bench_support.hpp"
#include "media/receiver_audio_meter.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/task.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace {

using namespace qel;

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct StatsBenchRig {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<app::test::PlayerModelParts> model;
  std::shared_ptr<transport::QUICRelayReceiver> receiver;
  std::shared_ptr<media::ReceiverAudioMeter> meter = std::make_shared<media::ReceiverAudioMeter>(48'000, 2);
  std::vector<float> audioBlock = std::vector<float>(480 * 2, 0.25F);
  std::optional<platform::Uuid> attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;
  std::int64_t tick = 0;
  std::int64_t second = 0;

  StatsBenchRig() {
    auto runtime = app::test::manualPlayerRuntime(loop);
    model = app::test::PlayerModelParts::create(runtime, "https://service.test",
                                         std::make_shared<platform::MemoryKeyValueStore>());
    model->session().setActiveConnectionAttempt(attempt);
    generation = model->session().beginNewPipelineGeneration(attempt);
    model->videoRoad().state().with([&](app::PlayerVideoState& video) {
      video.decoder = model->videoRoad().makeVideoDecoder(nullptr);
      video.decodeRecovery.waitingForKeyframe = false;  // the decoder is asked
    });
    transport::QUICRelayReceiverServices services;
    services.mainLoop = loop.get();
    receiver = std::make_shared<transport::QUICRelayReceiver>(transport::QUICRelayReceiverConfiguration{},
                                                             std::move(services));
    model->session().state().quicRelayReceiver = receiver;
    model->audioRoad().state().with([&](app::PlayerAudioState& audio) {
      audio.meterAccumulator = meter;
      audio.audioPipelineGeneration = generation;
      audio.audioPipelineAttemptID = attempt;
    });
  }

  // One step; the main thread's CPU seconds spent in it.
  double step() {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(audioBlock.data());
    meter->process({bytes, audioBlock.size() * sizeof(float)});
    const double start = threadCpuSeconds();
    auto run = [this]() -> asio::awaitable<bool> {
      auto operation = app::PlayerSession::runStatsStep(model->session().handle(), generation, attempt, tick, second);
      co_return co_await std::move(operation);
    };
    const auto task = platform::spawn(*loop, std::move(run));
    loop->runUntilIdle();
    while (!task.isDone()) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      loop->runUntilIdle();
    }
    return threadCpuSeconds() - start;
  }
};

StatsBenchRig& statsRig() {
  static StatsBenchRig instance;
  return instance;
}

void BM_StatsSecondOfSteps(benchmark::State& state) {
  auto& rig = statsRig();
  for (auto _ : state) {
    double seconds = 0;
    for (int i = 0; i < 10; ++i) seconds += rig.step();
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_StatsSecondOfSteps)->UseManualTime()->Iterations(50)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  (void)statsRig();  // built before the first timing
  return qel::bench::runBenchmarks(argc, argv, {"BM_StatsSecondOfSteps"},
                                   "ratio stats-main-share: missing measurements", [](const auto& times) {
                                     std::printf("ratio stats-main-share: %.5f (goal <= 0.005)\n", times[0] / 1.0);
                                     statsRig().model->session().state().quicRelayReceiver.reset();
                                   });
}
