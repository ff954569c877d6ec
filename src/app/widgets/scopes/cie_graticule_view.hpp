// The CIE xy diagram's widget: the graticule's drawing with the colour field
// underneath once the cache has it.
//
// It asks the cache for its key when it is shown and whenever the key
// changes (plot width or display scale); a new key abandons the previous
// wait, never the render. The image that arrives is kept and drawn first; a
// wait that fails or is abandoned keeps the previous image. Hidden, it waits
// for nothing.
//
// Threads: the GUI thread only.
#pragma once

#include <optional>

#include "app/scopes/cie_colour_field.hpp"
#include "app/scopes/cie_graticule.hpp"
#include "app/widgets/scopes/scope_graticule_view.hpp"

namespace qel::app {

class CIEGraticuleView final : public ScopeGraticuleView {
 public:
  explicit CIEGraticuleView(CIEColourField& cache, QWidget* parent = nullptr);
  // With the process's cache.
  explicit CIEGraticuleView(QWidget* parent = nullptr);

  // The graticule's display scale is this widget's (see displayScale()).
  void setGraticule(CIEGraticule graticule);
  const CIEGraticule& graticule() const { return graticule_; }

  // devicePixelRatioF() unless a test has injected a scale.
  double displayScale() const;
  void setDisplayScaleOverride(std::optional<double> scale);

  const CIEColourField::Image& colourField() const { return field_.image(); }

 protected:
  ScopeDrawing makeDrawing(ScopeSize size, const TextMeasurer& measurer) const override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // Takes the current display scale; asks again, when shown, for a key that
  // differs from the one asked for last.
  void apply(CIEGraticule graticule);

  CIEGraticule graticule_;
  std::optional<double> scaleOverride_;
  CIEColourFieldState field_;
};

// The cache every CIE view of the process shares: renders on a serial queue
// of its own, results posted to the GUI thread. Made on first use, after the
// QApplication.
CIEColourField& sharedCIEColourField();

}  // namespace qel::app
