/*
 * Keeps a CIE graticule in step with the widget's pixel ratio and pairs it with a colour field
 * image that is rendered elsewhere. Changes go through apply(), which repaints and asks for a new
 * image only when needed; showing the widget asks again and hiding it drops the wait. The shared
 * cache at the end brings results back to the GUI thread.
 */
#include "app/widgets/scopes/cie_graticule_view.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <memory>

#include "platform/runtime/serial_queue.hpp"

namespace qel::app {

CIEGraticuleView::CIEGraticuleView(CIEColourField& cache, QWidget* parent)
    : ScopeGraticuleView(parent), field_(cache, [this] { invalidate(); }) {}

CIEGraticuleView::CIEGraticuleView(QWidget* parent) : CIEGraticuleView(sharedCIEColourField(), parent) {}

double CIEGraticuleView::displayScale() const { return scaleOverride_.value_or(devicePixelRatioF()); }

void CIEGraticuleView::setDisplayScaleOverride(std::optional<double> scale) {
  scaleOverride_ = scale;
  apply(graticule_);
}

void CIEGraticuleView::setGraticule(CIEGraticule graticule) { apply(std::move(graticule)); }

void CIEGraticuleView::apply(CIEGraticule graticule) {
  // Set before the comparison, so a change of scale alone, say from 1 to 2, counts as a new
  // graticule.
  graticule.displayScale = displayScale();
  if (graticule == graticule_) return;
  graticule_ = std::move(graticule);
  invalidate();
  // Off screen the key is asked for when the widget is shown.
  if (isVisible() && graticule_.colourFieldKey() != field_.requestedKey()) field_.request(graticule_.colourFieldKey());
}

ScopeDrawing CIEGraticuleView::makeDrawing(ScopeSize size, const TextMeasurer& measurer) const {
  CIEGraticule shown = graticule_;
  shown.colourField = field_.image();
  return shown.draw(size, measurer);
}

void CIEGraticuleView::showEvent(QShowEvent* event) {
  ScopeGraticuleView::showEvent(event);
  CIEGraticule current = graticule_;
  current.displayScale = displayScale();
  if (!(current == graticule_)) {
    graticule_ = std::move(current);
    invalidate();
  }
  // Asked without comparing keys, unlike in apply(), because hideEvent() may have abandoned the
  // wait for this same key.
  field_.request(graticule_.colourFieldKey());
}

void CIEGraticuleView::hideEvent(QHideEvent* event) {
  ScopeGraticuleView::hideEvent(event);
  field_.abandon();
}

void CIEGraticuleView::paintEvent(QPaintEvent* event) {
  // The widget may have moved to a screen of another pixel ratio.
  if (displayScale() != graticule_.displayScale) apply(graticule_);
  ScopeGraticuleView::paintEvent(event);
}

CIEColourField& sharedCIEColourField() {
  // Declared before the cache that uses it, so it is destroyed after it.
  static platform::SerialQueue queue("qel.app.scopes.cie-colour-field", "cie-field");
  static CIEColourField cache(queue, [](std::move_only_function<void()> job) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;  // the program is ending
    // The job can only be moved; the shared pointer gives the queued lambda something it can copy.
    auto shared = std::make_shared<std::move_only_function<void()>>(std::move(job));
    QMetaObject::invokeMethod(application, [shared] { (*shared)(); }, Qt::QueuedConnection);
  });
  return cache;
}

}  // namespace qel::app
