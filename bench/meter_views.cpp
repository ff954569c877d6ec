// One repaint of the audio meters over the picture, on the CPU, against the
// plainest drawing of as many pills. A display-rate clock repaints dirty
// meters up to 60 times a second on the interface thread, so a repaint must
// stay near the cost of its bare shapes.
//
//   flat:    QPainter fills 400 antialiased rounded rectangles (16 columns of
//            25 pills, 10 × 4 points) in flat colours into a QImage.
//   overlay: a 16-channel overlay in the both mode (25 pills a column, level
//            ramp and glows, peak marks, readouts, loudness bars and the
//            hairline outline of the panel) rendered into a QImage of the
//            same size.
//
// Both on Qt's offscreen platform, side by side in one run; each the best of
// five repetitions (the machine may be busy with other work).
//
// Ends with:
//   ratio meter-repaint: <flat ms ÷ overlay ms> (goal >= 0.5)
#include <benchmark/benchmark.h>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_support.hpp"
#include "ui/meters/qel_native_audio_meters_overlay.hpp"

namespace {

constexpr int kChannels = 16;
constexpr int kPills = 25;
const QSize kContainer(800, 700);

std::unique_ptr<qel::ui::QELNativeAudioMetersOverlay> makeOverlay() {
  std::vector<float> levels;
  std::vector<float> peaks;
  for (int i = 0; i < kChannels; ++i) {
    levels.push_back(-45.0f + 3.0f * static_cast<float>(i));
    peaks.push_back(-30.0f + 2.0f * static_cast<float>(i));
  }
  auto overlay = std::make_unique<qel::ui::QELNativeAudioMetersOverlay>(
      kChannels, levels, peaks, -18.0f, -20.0f, 0.8f, false, qel::ui::StatsPanelSize{}, std::nullopt, std::nullopt,
      qel::ui::QELNativeAudioMetersOverlay::RouteHandler{}, qel::ui::AudioMeterContent::both);
  overlay->resize(kContainer);
  overlay->apply(false, QSize());
  return overlay;
}

void BM_FlatRoundedRects(benchmark::State& state) {
  QImage image(kContainer, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const QColor colours[] = {QColor(26, 140, 38), QColor(166, 184, 13), QColor(217, 140, 13), QColor(230, 38, 13)};
  for (auto _ : state) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    for (int column = 0; column < kChannels; ++column)
      for (int pill = 0; pill < kPills; ++pill) {
        painter.setBrush(colours[pill * 4 / kPills]);
        painter.drawRoundedRect(QRectF(400 + column * 18, 600 - pill * 6, 10, 4), 2, 2);
      }
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_FlatRoundedRects)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_OverlayRepaint(benchmark::State& state) {
  auto overlay = makeOverlay();
  if (!overlay->currentLayout().fits || overlay->currentLayout().pillCount != kPills) {
    state.SkipWithError("the overlay does not show 25 pills");
    return;
  }
  QImage image(kContainer, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  for (auto _ : state) {
    overlay->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_OverlayRepaint)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  static const char* const names[] = {"BM_FlatRoundedRects", "BM_OverlayRepaint"};
  return qel::bench::runBenchmarks(argc, argv, names, "ratio meter-repaint: not measured (goal >= 0.5)",
                                   [](const auto& times) {
                                     const double flat = times[0] * 1e3;
                                     const double overlay = times[1] * 1e3;
                                     std::printf("flat rounded rectangles: %.3f ms, overlay repaint: %.3f ms\n", flat,
                                                 overlay);
                                     qel::bench::printRatio("meter-repaint", flat / overlay, 2, ">= 0.5");
                                   });
}
