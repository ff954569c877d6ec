// One full repaint of the shared drawing at 1920 × 1080 on the software
// renderer, against a bare QPainter drawing the same polylines.
//
//   bare:   QPainter strokes the 564 polylines (antialiased, round caps and
//           joins, each stroke's colour and width) straight into a QImage
//           of the frame's size: no layer, no glow, no eraser mode.
//   canvas: the drawing canvas's layer (500 committed pen strokes of 256
//           points, 64 in-progress strokes of 256 points of which 8 are
//           lasers with their glow) rendered afresh, its committed strokes'
//           layer included, and composed over the picture: a full repaint.
//   fade:   the same with the committed strokes' layer kept from the frame
//           before, as the canvas repaints while a mark fades or a stroke
//           is in progress (printed beside the ratio, not part of it).
//
// Both on Qt's offscreen platform, side by side in one run; each the best of
// five repetitions (the machine may be busy with other work).
//
// Ends with:
//   ratio drawing-canvas-frame: <canvas ms ÷ bare ms> (goal <= 2)
#include <benchmark/benchmark.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/widgets/conference/drawing_canvas_layer.hpp"
#include "bare_polylines.hpp"
#include "bench_support.hpp"

namespace {

using qel::app::DrawingProgressMark;
using qel::app::DrawingViewState;
using qel::conference::DrawingTool;
using qel::conference::NormalizedPoint;
using qel::conference::StrokeColor;
using qel::conference::StrokeData;

const QSize kFrame(1920, 1080);
constexpr int kCommitted = 500;
constexpr int kInProgress = 64;
constexpr int kLasers = 8;
constexpr int kPoints = 256;

// A wavy stroke of 256 points, as a mouse drag of a few seconds leaves
// them (about 3 to 4 pixels apart), placed by `seed`.
StrokeData wavyStroke(int seed, DrawingTool tool) {
  const StrokeColor palette[] = {StrokeColor::red, StrokeColor::green, StrokeColor::blue, StrokeColor::white,
                                 StrokeColor::yellow};
  StrokeData stroke{.id = "S" + std::to_string(seed),
                    .authorId = "A" + std::to_string(seed % 7),
                    .color = palette[seed % 5],
                    .width = static_cast<float>(2 + seed % 6),
                    .tool = tool};
  const double x0 = std::fmod(seed * 0.137, 0.8);
  const double y0 = std::fmod(seed * 0.291, 0.9) + 0.05;
  const double angle = seed * 0.7;
  for (int i = 0; i < kPoints; ++i) {
    const double t = i / double(kPoints - 1);
    const double x = x0 + 0.45 * t * std::cos(angle) + 0.1;
    const double y = y0 + 0.45 * t * std::sin(angle) + 0.03 * std::sin(t * 12 + seed);
    stroke.points.push_back(
        {static_cast<float>(std::clamp(x, 0.0, 1.0)), static_cast<float>(std::clamp(y, 0.0, 1.0)), 1});
  }
  return stroke;
}

struct Scene {
  DrawingViewState state;
  std::vector<std::pair<StrokeData, double>> all;  // every stroke with its opacity
};

const Scene& scene() {
  static const Scene built = [] {
    Scene made;
    auto committed = std::make_shared<std::vector<StrokeData>>();
    for (int i = 0; i < kCommitted; ++i) committed->push_back(wavyStroke(i, DrawingTool::pen));
    auto marks = std::make_shared<std::vector<DrawingProgressMark>>();
    const qel::platform::MonotonicClock::time_point now{std::chrono::seconds(1000)};
    for (int i = 0; i < kInProgress; ++i) {
      marks->push_back({wavyStroke(kCommitted + i, i < kLasers ? DrawingTool::laser : DrawingTool::pen), now});
    }
    for (const auto& stroke : *committed) made.all.emplace_back(stroke, 1.0);
    for (const auto& mark : *marks)
      made.all.emplace_back(mark.stroke, mark.stroke.tool == DrawingTool::laser ? 1.0 : 0.5);
    made.state.strokes = std::move(committed);
    made.state.inProgress = std::move(marks);
    return made;
  }();
  return built;
}

QImage picture() { return qel::bench::benchmarkPicture(kFrame); }

void BM_BarePolylines(benchmark::State& state) {
  QImage image = picture();
  std::vector<qel::bench::BarePolyline> lines;
  for (const auto& [stroke, opacity] : scene().all) {
    std::vector<QPointF> points;
    for (const auto& p : stroke.points) points.emplace_back(kFrame.width() * p.x, kFrame.height() * p.y);
    const double width = stroke.tool == DrawingTool::laser ? std::max(1.5 * stroke.width, 3.0) : stroke.width;
    lines.push_back({std::move(points),
                     qel::bench::roundPolylinePen(stroke.color.r, stroke.color.g, stroke.color.b, opacity, width)});
  }
  qel::bench::paintBarePolylines(state, image, lines);
}
BENCHMARK(BM_BarePolylines)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_CanvasRepaint(benchmark::State& state) {
  QImage frame = picture();
  qel::app::DrawingCanvasLayer layer;
  const qel::platform::MonotonicClock::time_point now{std::chrono::seconds(1000) + std::chrono::milliseconds(300)};
  for (auto _ : state) {
    layer.invalidate();
    const QImage& drawing = layer.render(kFrame, 16.0 / 9.0, scene().state, now, std::nullopt);
    QPainter painter(&frame);
    painter.drawImage(0, 0, drawing);
    painter.end();
    benchmark::DoNotOptimize(frame.constBits());
  }
}
BENCHMARK(BM_CanvasRepaint)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_CanvasFadeFrame(benchmark::State& state) {
  QImage frame = picture();
  qel::app::DrawingCanvasLayer layer;
  qel::platform::MonotonicClock::time_point now{std::chrono::seconds(1000)};
  layer.render(kFrame, 16.0 / 9.0, scene().state, now, std::nullopt);
  for (auto _ : state) {
    now += std::chrono::milliseconds(16);
    const QImage& drawing = layer.render(kFrame, 16.0 / 9.0, scene().state, now, std::nullopt);
    QPainter painter(&frame);
    painter.drawImage(0, 0, drawing);
    painter.end();
    benchmark::DoNotOptimize(frame.constBits());
  }
}
BENCHMARK(BM_CanvasFadeFrame)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  static const char* const names[] = {"BM_BarePolylines", "BM_CanvasRepaint", "BM_CanvasFadeFrame"};
  return qel::bench::runBenchmarks(argc, argv, names, "ratio drawing-canvas-frame: not measured (goal <= 2)",
                                   [](const auto& times) {
                                     const double bare = times[0] * 1e3;
                                     const double canvas = times[1] * 1e3;
                                     const double fade = times[2] * 1e3;
                                     std::printf(
                                         "bare polylines: %.3f ms, canvas full repaint: %.3f ms, canvas "
                                         "frame with its committed strokes kept: %.3f ms "
                                         "(a frame at 60 Hz lasts 16.7 ms)\n",
                                         bare, canvas, fade);
                                     qel::bench::printRatio("drawing-canvas-frame", canvas / bare, 2, "<= 2");
                                   });
}
