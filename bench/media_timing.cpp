// The timers playback paces with, on real serial queues, against a thread
// that sleeps to absolute deadlines with clock_nanosleep(CLOCK_MONOTONIC,
// TIMER_ABSTIME) at the same pace, measured at the same time (so both see
// the same machine load):
//
//   tick-jitter       the display link's 16 ms fallback timer (absolute
//                     16 ms steps) against the reference at 16 ms;
//   playout-lateness  the external playout's one-shot timer, re-armed for
//                     every frame of a 60 frames per second source fed from
//                     another thread, against the reference at 1/60 s.
//
// Lateness is the time from a deadline to the moment the work runs. Each
// phase runs 10 s (--seconds N to change). Prints p50 and p99 of both sides
// and ends with:
//   ratio tick-jitter: <reference p99 ÷ ours> (goal >= 0.5)
//   ratio playout-lateness: <reference p99 ÷ ours> (goal >= 0.5)
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/display_fallback_timer.hpp"
#include "media/external_video_playout.hpp"
#include "media/host_time.hpp"
#include "media/media_playback_clock.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace {

using namespace std::chrono_literals;
using qel::platform::Duration;
using qel::platform::MonotonicClock;

// Lateness samples, in nanoseconds, collected from one thread at a time.
class Lateness {
 public:
  void add(Duration late) {
    std::lock_guard lock(mutex_);
    samples_.push_back(late.count());
  }
  // The q-quantile in microseconds; empty without samples.
  std::optional<double> quantileUs(double q) {
    std::lock_guard lock(mutex_);
    if (samples_.empty()) return std::nullopt;
    std::ranges::sort(samples_);
    const auto index =
        std::min(samples_.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples_.size())));
    return static_cast<double>(samples_[index]) / 1000.0;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::int64_t> samples_;
};

timespec timespecOf(MonotonicClock::time_point time) {
  const auto ns = time.time_since_epoch().count();
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

void sleepUntil(MonotonicClock::time_point deadline) {
  const auto when = timespecOf(deadline);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {}
}

// The reference: wakes at start + k × period and notes how late it woke.
std::thread referenceSleeper(Duration period, MonotonicClock::time_point end, Lateness& lateness) {
  return std::thread([period, end, &lateness] {
    const auto start = MonotonicClock::now();
    for (std::int64_t k = 1;; ++k) {
      const auto deadline = start + k * period;
      if (deadline > end) return;
      sleepUntil(deadline);
      lateness.add(MonotonicClock::now() - deadline);
    }
  });
}

void fallbackTimerPhase(Duration length, Lateness& ours, Lateness& reference) {
  qel::platform::SerialQueue queue("qel.media.display-link", "display-link");
  const auto end = MonotonicClock::now() + length;
  auto sleeper = referenceSleeper(16ms, end, reference);
  std::atomic<bool> first{true};
  auto timer = qel::media::DisplayFallbackTimer::create(queue, 16ms, [&](MonotonicClock::time_point due) {
    // The first fire is armed for "now" at start and says nothing of pacing.
    if (first.exchange(false)) return;
    ours.add(MonotonicClock::now() - due);
  });
  timer->start();
  sleeper.join();
  timer->cancel();
}

void playoutPhase(Duration length, Lateness& ours, Lateness& reference) {
  const auto& clocks = qel::platform::SystemClocks::instance();
  auto clock = std::make_shared<qel::media::MediaPlaybackClock>(0.2, clocks);
  std::atomic<std::uint64_t> delivered{0};
  auto playout = qel::media::ExternalVideoPlayout::create(
      clock, nullptr,
      [&](qel::media::ExternalVideoPlayout::Picture, qel::platform::MediaTime pts,
          std::optional<qel::core::ReviewFrameReference>) {
        const auto now = qel::media::hostNow(clocks);
        ++delivered;
        // Nobody moves the clock here, so its mapping is the playout's anchor.
        if (const auto due = clock->anchoredHostTime(pts)) {
          ours.add(Duration(static_cast<Duration::rep>((now - *due).seconds() * 1e9)));
        }
      },
      0);

  const auto start = MonotonicClock::now();
  const auto end = start + length;
  auto sleeper = referenceSleeper(Duration(1'000'000'000 / 60), end, reference);
  // The source: frame i arrives at start + i / 60 s.
  for (std::int64_t i = 0;; ++i) {
    const auto arrival = start + Duration(i * 1'000'000'000 / 60);
    if (arrival > end) break;
    sleepUntil(arrival);
    playout->enqueue(nullptr, qel::platform::MediaTime(i, 60));
  }
  sleeper.join();
  playout->stop();
  std::printf("playout: %llu frames delivered\n", static_cast<unsigned long long>(delivered.load()));
}

void report(const char* name, Lateness& ours, Lateness& reference) {
  const auto ours50 = ours.quantileUs(0.50);
  const auto ours99 = ours.quantileUs(0.99);
  const auto ref50 = reference.quantileUs(0.50);
  const auto ref99 = reference.quantileUs(0.99);
  if (!ours99 || !ref99) {
    std::printf("%s: no samples (ours %zu, reference %zu)\n", name, ours.size(), reference.size());
    return;
  }
  std::printf("%s: ours p50 %.1f us, p99 %.1f us (%zu samples); reference p50 %.1f us, p99 %.1f us (%zu samples)\n",
              name, *ours50, *ours99, ours.size(), *ref50, *ref99, reference.size());
  std::printf("%s: p99 under 1 ms: ours %s, reference %s\n", name, *ours99 < 1000 ? "yes" : "no",
              *ref99 < 1000 ? "yes" : "no");
}

void ratioLine(const char* name, Lateness& ours, Lateness& reference) {
  const auto ours99 = ours.quantileUs(0.99);
  const auto ref99 = reference.quantileUs(0.99);
  if (!ours99 || !ref99) {
    std::printf("ratio %s: no measurement (goal >= 0.5)\n", name);
    return;
  }
  // A p99 below a microsecond counts as one, so a perfect run is no division
  // by zero.
  std::printf("ratio %s: %.3f (goal >= 0.5)\n", name, std::max(*ref99, 1.0) / std::max(*ours99, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "usage: bench_media_timing [--seconds N]\n"
          "Measures the display link's fallback timer and the external playout's timer against\n"
          "clock_nanosleep to absolute deadlines, N seconds each (default 10).\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
      continue;
    }
    std::fprintf(stderr, "bench_media_timing: unknown argument %s (try --help)\n", argv[i]);
    return 2;
  }
  if (!(seconds > 0) || seconds > 3600) {
    std::fprintf(stderr, "bench_media_timing: --seconds wants a number from 0 to 3600\n");
    return 2;
  }
  const auto length = qel::platform::durationFromSeconds(seconds);

  Lateness tickOurs;
  Lateness tickReference;
  fallbackTimerPhase(length, tickOurs, tickReference);
  Lateness playoutOurs;
  Lateness playoutReference;
  playoutPhase(length, playoutOurs, playoutReference);

  report("fallback timer (16 ms)", tickOurs, tickReference);
  report("external playout (60 fps)", playoutOurs, playoutReference);
  ratioLine("tick-jitter", tickOurs, tickReference);
  ratioLine("playout-lateness", playoutOurs, playoutReference);
  return 0;
}
