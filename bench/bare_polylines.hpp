// The reference the drawing benchmarks measure their views against: the
// same polylines drawn straight into an image with a bare QPainter, each
// with its own round-capped pen, antialiased.
#pragma once

#include <benchmark/benchmark.h>

#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPen>
#include <utility>
#include <vector>

namespace qel::bench {

struct BarePolyline {
  std::vector<QPointF> points;
  QPen pen;
};

inline QPen roundPolylinePen(double r, double g, double b, double opacity, double width) {
  return QPen(QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b),
                               static_cast<float>(opacity)),
              width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The picture both sides draw over.
inline QImage benchmarkPicture(QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(40, 60, 80));
  return image;
}

inline void paintBarePolylines(benchmark::State& state, QImage& image, const std::vector<BarePolyline>& lines) {
  for (auto _ : state) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const auto& [points, pen] : lines) {
      painter.setPen(pen);
      painter.drawPolyline(points.data(), static_cast<int>(points.size()));
    }
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}

}  // namespace qel::bench
