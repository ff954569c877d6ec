// The view model's stale-work check, which runs on every media callback:
// one lock, two comparisons, no allocation.
//
//   ratio stale-check: <ns per isCurrentPipelineAttempt ÷ ns per uncontended
//                       OrderedMutex lock/unlock pair> (goal <= 1.5)
//   ratio stale-check-contended: the same while a second thread takes the
//                       video state lock at 60 Hz (goal <= 2)
//
// A million checks outside the benchmark library count the allocations the
// check makes; any at all fails the lines.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "allocation_counter.hpp"
#include "app/base/app_lock_ranks.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/support/manual_player_runtime.hpp"
#include "bench_support.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/storage/memory_key_value_store.hpp"

namespace {

using namespace qel;

struct StaleCheckRig {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<app::PlayerViewModel> model;
  std::optional<platform::Uuid> attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;

  StaleCheckRig() {
    auto runtime = app::test::manualPlayerRuntime(loop);
    model = app::PlayerViewModel::create(runtime, "https://service.test",
                                         std::make_shared<platform::MemoryKeyValueStore>());
    generation = model->session().beginNewPipelineGeneration(attempt);
  }
};

StaleCheckRig& rig() {
  static StaleCheckRig instance;
  return instance;
}

void BM_OrderedMutexPair(benchmark::State& state) {
  platform::OrderedMutex mutex{app::lock_rank::kVideoState, "bench"};
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_OrderedMutexPair)->Repetitions(5)->ReportAggregatesOnly(false);

void staleCheckLoop(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) benchmark::DoNotOptimize(r.model->isCurrentPipelineAttempt(r.generation, r.attempt));
}

// The allocations of a million checks, counted apart from the benchmark
// library's own bookkeeping.
std::uint64_t allocationsOfStaleChecks() {
  auto& r = rig();
  const auto before = bench::allocations.load();
  for (int index = 0; index < 1'000'000; ++index)
    benchmark::DoNotOptimize(r.model->isCurrentPipelineAttempt(r.generation, r.attempt));
  return bench::allocations.load() - before;
}

void BM_StaleCheck(benchmark::State& state) { staleCheckLoop(state); }
BENCHMARK(BM_StaleCheck)->Repetitions(5);

// A second thread takes the video state lock at 60 Hz, as ingest does, for
// the length of the benchmark.
void BM_StaleCheckContended(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
      // Ingest numbers each access unit under the road's lock, once a picture.
      rig().model->videoRoad().state().with([](app::PlayerVideoState& video) { ++video.nextFrameNumber; });
    }
  });
  staleCheckLoop(state);
  stop = true;
  ticker.join();
}
BENCHMARK(BM_StaleCheckContended)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  (void)rig();  // built before the first timing
  return qel::bench::runBenchmarks(
      argc, argv, {"BM_OrderedMutexPair", "BM_StaleCheck", "BM_StaleCheckContended"},
      "ratio stale-check: missing measurements", [](const auto& times) {
        const auto [pair, check, contended] = times;
        const auto loopAllocations = allocationsOfStaleChecks();
        std::printf("allocations in a million checks: %llu (expected 0)\n",
                    static_cast<unsigned long long>(loopAllocations));
        const char* allocationNote = loopAllocations == 0 ? "" : " [allocates: fails]";
        std::printf("ratio stale-check: %.2f (goal <= 1.5)%s\n", check / pair, allocationNote);
        std::printf("ratio stale-check-contended: %.2f (goal <= 2)%s\n", contended / pair, allocationNote);
      });
}
