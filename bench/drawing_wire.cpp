// The drawing wire's writers against a plain write of what they produce,
// both from one run:
//   - a progress event of a 1000-point pen stroke into 1200 bytes: the
//     256 wire points are far too many, so the writer thins five times;
//     held against one dump of the first 256-point attempt, thinning must
//     cost no more than a few extra dumps;
//   - a history answer of 500 strokes of 256 points: only the newest stroke
//     fits 15360 bytes after eight halvings; held against one dump of the
//     whole 500-stroke object.
//
// Ends with:
//   ratio drawing-progress-encode: <encode ns ÷ first-attempt dump ns> (goal <= 2.5)
//   ratio drawing-sync-encode: <encode ns ÷ 500-stroke dump ns> (goal <= 2.5)
// and the progress encode's own time (it must stay well under 50 ms).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "conference/drawing/drawing_event_encoders.hpp"

namespace {

using namespace qel::conference;

StrokeData penStroke(std::size_t count, const std::string& id) {
  StrokeData stroke;
  stroke.id = id;
  stroke.authorId = "editor-1";
  stroke.color = StrokeColor{1, 0.5f, 0, 0.8f};
  stroke.width = 4;
  stroke.tool = DrawingTool::pen;
  stroke.timestampMilliseconds = 1'700'000'000'000;
  for (std::size_t index = 0; index < count; ++index) {
    const float t = float(index) / float(count - 1);
    stroke.points.push_back({0.05f + 0.9f * t, 0.5f + 0.45f * std::sin(t * 23.0f), 0.3f + 0.6f * t});
  }
  return stroke;
}

const StrokeData& longStroke() {
  static const auto stroke = penStroke(1000, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  return stroke;
}

const std::vector<StrokeData>& history() {
  static const auto strokes = [] {
    std::vector<StrokeData> list;
    for (int index = 0; index < 500; ++index) list.push_back(penStroke(256, "stroke-" + std::to_string(index)));
    return list;
  }();
  return strokes;
}

void BM_ProgressEncode(benchmark::State& state) {
  for (auto _ : state) {
    auto packet = encodeDrawingStrokeEvent(longStroke(), kDrawingProgressEventType, kDrawingProgressMaximumBytes, true);
    if (!packet) state.SkipWithError("the progress event was not written");
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_ProgressEncode)->UseRealTime();

void BM_ProgressFirstAttemptDump(benchmark::State& state) {
  const nlohmann::json event{{"version", 1}, {"type", "draw-progress"}, {"stroke", longStroke().wireObject(true)}};
  if (event["stroke"]["points"].size() != 256) std::abort();
  for (auto _ : state) {
    auto text = event.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ProgressFirstAttemptDump)->UseRealTime();

void BM_SyncEncode(benchmark::State& state) {
  for (auto _ : state) {
    auto packet = encodeDrawingSyncEvent(history(), std::nullopt);
    if (!packet) state.SkipWithError("the history answer was not written");
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_SyncEncode)->UseRealTime();

void BM_SyncDump(benchmark::State& state) {
  auto strokes = nlohmann::json::array();
  for (const auto& stroke : history()) strokes.push_back(stroke.wireObject(true));
  const nlohmann::json event{{"version", 1}, {"type", "sync"}, {"strokes", std::move(strokes)}};
  for (auto _ : state) {
    auto text = event.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SyncDump)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    const auto encode = reporter.seconds("BM_ProgressEncode");
    const auto firstDump = reporter.seconds("BM_ProgressFirstAttemptDump");
    const auto sync = reporter.seconds("BM_SyncEncode");
    const auto syncDump = reporter.seconds("BM_SyncDump");
    if (encode)
      std::printf("drawing-progress-encode: %.1f us per 1000-point stroke (well under 50 ms)\n", *encode * 1e6);
    qel::bench::printRatio("drawing-progress-encode",
                           encode && firstDump ? std::optional(*encode / *firstDump) : std::nullopt, 2, "<= 2.5");
    qel::bench::printRatio("drawing-sync-encode", sync && syncDump ? std::optional(*sync / *syncDump) : std::nullopt, 3,
                           "<= 2.5");
  });
}
