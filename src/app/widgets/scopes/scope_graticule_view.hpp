// The widgets that show the scope graticules: each replays its graticule's
// display list over the tile's image. They take no clicks or scrolls (the
// tile beneath gets them) and build their drawing again only when the value
// or the size changes.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <concepts>
#include <cstddef>
#include <optional>
#include <utility>

#include "app/scopes/diamond_graticule.hpp"
#include "app/scopes/histogram_graticule.hpp"
#include "app/scopes/histogram_trace.hpp"
#include "app/scopes/level_graticule.hpp"
#include "app/scopes/vector_graticule.hpp"
#include "app/widgets/scopes/scope_drawing_painter.hpp"

namespace qel::app {

class ScopeGraticuleView : public QWidget {
 public:
  explicit ScopeGraticuleView(QWidget* parent = nullptr);

  // Drawings built so far: one per change of value or size that was shown.
  std::size_t drawingCount() const { return drawingCount_; }

 protected:
  virtual ScopeDrawing makeDrawing(ScopeSize size, const TextMeasurer& measurer) const = 0;
  // The value changed: build the drawing again before the next paint.
  void invalidate();

  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QtTextMeasurer measurer_;
  std::optional<ScopeDrawing> drawing_;
  std::size_t drawingCount_ = 0;
};

// One widget per graticule kind; a value equal to the shown one is ignored
// (the histogram trace has no equality and always redraws).
template <class Graticule>
class GraticuleView final : public ScopeGraticuleView {
 public:
  explicit GraticuleView(Graticule graticule = {}, QWidget* parent = nullptr)
      : ScopeGraticuleView(parent), graticule_(std::move(graticule)) {}

  const Graticule& graticule() const { return graticule_; }
  void setGraticule(Graticule graticule) {
    if constexpr (std::equality_comparable<Graticule>) {
      if (graticule == graticule_) return;
    }
    graticule_ = std::move(graticule);
    invalidate();
  }

 protected:
  ScopeDrawing makeDrawing(ScopeSize size, const TextMeasurer& measurer) const override {
    return graticule_.draw(size, measurer);
  }

 private:
  Graticule graticule_;
};

using LevelGraticuleView = GraticuleView<LevelGraticule>;
using HistogramGraticuleView = GraticuleView<HistogramGraticule>;
using HistogramTraceView = GraticuleView<HistogramTrace>;
using DiamondGraticuleView = GraticuleView<DiamondGraticule>;
using VectorGraticuleView = GraticuleView<VectorGraticule>;

}  // namespace qel::app
