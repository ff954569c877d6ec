// One repaint of the review's drawing overlay at 1920 × 1080 on the software
// renderer, against a bare QPainter drawing the same polylines.
//
//   bare:    QPainter strokes the 192 polylines (antialiased, round caps and
//            joins, each stroke's colour, width and opacity) straight into
//            a QImage of the frame's size: no layer, no conversion, no glow.
//   overlay: the drawing overlay widget (128 committed pen strokes of 256
//            points, 64 strokes in progress of 256 points of which 8 are
//            lasers with their glow, faded by their age) rendered into the
//            same image through its own paint: each stroke converted and
//            drawn on the overlay's layer, the layer composed over the
//            picture.
//
// Both on Qt's offscreen platform, side by side in one run; each the best of
// five repetitions (the machine may be busy with other work).
//
// Ends with:
//   ratio review-overlay-frame: <overlay ms ÷ bare ms> (goal <= 2)
#include <benchmark/benchmark.h>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/widgets/conference/session_review_drawing_overlay_view.hpp"
#include "bare_polylines.hpp"
#include "bench_support.hpp"
#include "conference/drawing/stroke_data.hpp"
#include "platform/runtime/manual_clocks.hpp"

namespace {

using qel::app::SessionReviewDrawingOverlayView;
using qel::conference::SessionReviewStroke;

const QSize kFrame(1920, 1080);
constexpr int kCommitted = 128;
constexpr int kTransient = 64;
constexpr int kLasers = 8;
constexpr int kPoints = 256;
const qel::platform::WallClock::time_point kNow{std::chrono::seconds(1000)};

// A wavy stroke of 256 points, as a drag of a few seconds leaves them,
// placed by `seed`.
SessionReviewStroke wavyStroke(int seed, std::string tool) {
  const char* palette[] = {"#FF3B30", "#34C759", "#0A84FF", "#FFFFFF", "#FFD60A"};
  SessionReviewStroke stroke;
  stroke.tool = std::move(tool);
  stroke.strokeId = "S" + std::to_string(seed);
  stroke.authorParticipantId = "A" + std::to_string(seed % 7);
  stroke.color = palette[seed % 5];
  stroke.lineWidth = 2 + seed % 6;
  const double x0 = std::fmod(seed * 0.137, 0.8);
  const double y0 = std::fmod(seed * 0.291, 0.9) + 0.05;
  const double angle = seed * 0.7;
  for (int i = 0; i < kPoints; ++i) {
    const double t = i / double(kPoints - 1);
    const double x = x0 + 0.45 * t * std::cos(angle) + 0.1;
    const double y = y0 + 0.45 * t * std::sin(angle) + 0.03 * std::sin(t * 12 + seed);
    stroke.points.push_back({std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0), std::nullopt});
  }
  return stroke;
}

struct Scene {
  SessionReviewDrawingOverlayView::Strokes completed;
  SessionReviewDrawingOverlayView::Strokes transient;
};

const Scene& scene() {
  static const Scene built = [] {
    std::vector<SessionReviewStroke> completed;
    for (int i = 0; i < kCommitted; ++i) completed.push_back(wavyStroke(i, "pen"));
    std::vector<SessionReviewStroke> transient;
    for (int i = 0; i < kTransient; ++i) {
      auto stroke = wavyStroke(kCommitted + i, i < kLasers ? "laser" : "pen");
      stroke.receivedAt = kNow - std::chrono::milliseconds(300);
      transient.push_back(std::move(stroke));
    }
    return Scene{std::make_shared<const std::vector<SessionReviewStroke>>(std::move(completed)),
                 std::make_shared<const std::vector<SessionReviewStroke>>(std::move(transient))};
  }();
  return built;
}

QImage picture() { return qel::bench::benchmarkPicture(kFrame); }

void BM_BarePolylines(benchmark::State& state) {
  QImage image = picture();
  std::vector<qel::bench::BarePolyline> lines;
  const auto add = [&](const SessionReviewStroke& stroke, double opacity) {
    const auto data = stroke.strokeData(stroke.authorParticipantId, 0);
    std::vector<QPointF> points;
    for (const auto& p : data.points) points.emplace_back(kFrame.width() * p.x, kFrame.height() * p.y);
    lines.push_back({std::move(points),
                     qel::bench::roundPolylinePen(data.color.r, data.color.g, data.color.b, opacity, data.width)});
  };
  for (const auto& stroke : *scene().completed) add(stroke, 1);
  for (const auto& stroke : *scene().transient)
    add(stroke, SessionReviewDrawingOverlayView::transientOpacity(stroke, kNow));
  qel::bench::paintBarePolylines(state, image, lines);
}
BENCHMARK(BM_BarePolylines)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_OverlayRepaint(benchmark::State& state) {
  QImage frame = picture();
  qel::platform::ManualClocks clocks;
  clocks.stepWall(kNow - clocks.wallNow());
  SessionReviewDrawingOverlayView overlay(scene().completed, scene().transient, 16.0 / 9.0, &clocks);
  overlay.resize(kFrame);
  for (auto _ : state) {
    overlay.render(&frame, QPoint(), QRegion(), QWidget::DrawChildren);
    benchmark::DoNotOptimize(frame.constBits());
  }
}
BENCHMARK(BM_OverlayRepaint)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  static const char* const names[] = {"BM_BarePolylines", "BM_OverlayRepaint"};
  return qel::bench::runBenchmarks(argc, argv, names, "ratio review-overlay-frame: not measured (goal <= 2)",
                                   [](const auto& times) {
                                     const double bare = times[0] * 1e3;
                                     const double overlay = times[1] * 1e3;
                                     std::printf(
                                         "bare polylines: %.3f ms, review overlay repaint: %.3f ms "
                                         "(a frame at 60 Hz lasts 16.7 ms)\n",
                                         bare, overlay);
                                     qel::bench::printRatio("review-overlay-frame", overlay / bare, 2, "<= 2");
                                   });
}
