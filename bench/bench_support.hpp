// What every benchmark program shares: a console reporter that remembers each
// benchmark's best real time per iteration, so the program can end with its
// "ratio <name>: <value> (goal <goal>)" lines (it prints without colour so
// that those lines start at the beginning of a line); the run of the
// benchmarks that hands it to the program's report; and the printers of the
// lines that recur from program to program.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

namespace qel::bench {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations <= 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      // Known both by the full name ("BM_X/real_time") and the function's.
      for (const std::string& name : {run.benchmark_name(), run.run_name.function_name}) {
        auto [entry, added] = best_.try_emplace(name, seconds);
        if (!added) entry->second = std::min(entry->second, seconds);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Best seconds per iteration over the repetitions of `name`; empty when it
  // did not run or failed.
  std::optional<double> seconds(const std::string& name) const {
    const auto found = best_.find(name);
    if (found == best_.end() || found->second <= 0) return std::nullopt;
    return found->second;
  }

  // The best seconds of each of `names`, in their order; empty when any one
  // is missing.
  template <std::size_t N>
  std::optional<std::array<double, N>> seconds(const char* const (&names)[N]) const {
    std::array<double, N> found{};
    for (std::size_t i = 0; i < N; ++i) {
      const auto one = seconds(names[i]);
      if (!one) return std::nullopt;
      found[i] = *one;
    }
    return found;
  }

  // How many times faster `ours` ran than `reference` (their time over ours).
  std::optional<double> speedup(const std::string& ours, const std::string& reference) const {
    const auto a = seconds(ours);
    const auto b = seconds(reference);
    if (!a || !b) return std::nullopt;
    return *b / *a;
  }

 private:
  std::map<std::string, double> best_;
};

// The body of every benchmark program's main: runs the benchmarks the
// command line selects, then hands their times to `report`, which prints the
// program's ratio lines and returns its exit status (or nothing: 0).
template <class Report>
int runBenchmarks(int argc, char** argv, Report report) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if constexpr (std::is_void_v<std::invoke_result_t<Report&, const RecordingReporter&>>) {
    report(std::as_const(reporter));
    return 0;
  } else {
    return report(std::as_const(reporter));
  }
}

// As above for a report that needs the times of `names`: when any of them is
// missing, `missingLine` is printed and the program fails; otherwise
// `report` gets their best seconds per iteration, in their order.
template <std::size_t N, class Report>
int runBenchmarks(int argc, char** argv, const char* const (&names)[N], const char* missingLine, Report report) {
  return runBenchmarks(argc, argv, [&](const RecordingReporter& reporter) {
    const auto times = reporter.seconds(names);
    if (!times) {
      std::printf("%s\n", missingLine);
      return 1;
    }
    report(*times);
    return 0;
  });
}

// A ratio line: `value` to `decimals` places, or "not measured" (and why,
// when `whyNot` is given) when it is missing.
inline void printRatio(const char* name, std::optional<double> value, int decimals, const char* goal,
                       const char* whyNot = nullptr) {
  if (value)
    std::printf("ratio %s: %.*f (goal %s)\n", name, decimals, *value, goal);
  else if (whyNot)
    std::printf("ratio %s: not measured (%s) (goal %s)\n", name, whyNot, goal);
  else
    std::printf("ratio %s: not measured (goal %s)\n", name, goal);
}

// The frame interval at 60 frames per second, which a GPU benchmark's frame
// time is held against.
// A program that draws in windows runs itself again under `withXvfb` (a
// private X server, as the window test suites get) when it has no display.
// Returns only when a display is there; otherwise ends the process.
inline void ensureDisplay(int argc, char** argv, const char* withXvfb) {
  if (std::getenv("DISPLAY") != nullptr) return;
  std::vector<char*> args{const_cast<char*>(withXvfb)};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(withXvfb, args.data());
  std::fprintf(stderr, "cannot run %s\n", withXvfb);
  std::exit(1);
}

inline constexpr double kFrameIntervalMs60 = 1000.0 / 60.0;

// The line that states that reference, before a GPU benchmark's ratio lines.
inline void printFrameIntervalReference() {
  std::printf("reference: the frame interval at 60 frames per second, %.2f ms\n", kFrameIntervalMs60);
}

// A GPU benchmark's line: the frame interval against the time one frame
// took (to fence completion), with the GL renderer it ran on.
inline void printFrameIntervalRatio(const RecordingReporter& reporter, const char* benchmark, const char* name,
                                    const std::string& renderer) {
  const auto seconds = reporter.seconds(benchmark);
  if (!seconds) {
    std::printf("ratio %s: not measured: no GL context (goal >= 1)\n", name);
    return;
  }
  std::printf("ratio %s: %.3f (goal >= 1) on %s, %.1f ms per frame\n", name, kFrameIntervalMs60 / (*seconds * 1000.0),
              renderer.c_str(), *seconds * 1000.0);
}

// The sample at fraction `q` (0...1) of the sorted samples, nearest rank;
// empty for no samples.
inline std::optional<double> percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// A presentation benchmark's line: the frame interval against the 99th
// percentile of a per-frame latency, with the median beside it and the GL
// renderer it ran on.
inline void printFrameIntervalLatencyRatio(const char* name, const std::vector<double>& latenciesMs,
                                           const std::string& renderer) {
  const auto p99 = percentile(latenciesMs, 0.99);
  const auto p50 = percentile(latenciesMs, 0.50);
  if (!p99 || *p99 <= 0) {
    std::printf("ratio %s: not measured: no frame was presented (goal >= 1)\n", name);
    return;
  }
  std::printf("ratio %s: %.3f (goal >= 1) on %s, p99 %.2f ms, p50 %.2f ms over %zu frames\n", name,
              kFrameIntervalMs60 / *p99, renderer.c_str(), *p99, *p50, latenciesMs.size());
}

}  // namespace qel::bench
