/*
 * Keeps exactly one of its alternatives visible and stretched over its whole area. Additions,
 * resizes, layout requests and outside calls all lead to refit, which measures the alternatives in
 * order, swaps views only when the choice changes, and renews the geometry every time.
 */
#include "ui/session/view_that_fits.hpp"

#include <QtCore/QEvent>
#include <algorithm>

namespace qel::ui {

ViewThatFits::ViewThatFits(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ViewThatFits::addAlternative(Alternative alternative) {
  alternative.view->setParent(this);
  alternative.view->hide();
  alternatives_.append(std::move(alternative));
  refit();
}

int ViewThatFits::neededWidth(int index) const {
  const Alternative& alternative = alternatives_.at(index);
  return alternative.neededWidth ? alternative.neededWidth() : alternative.view->sizeHint().width();
}

int ViewThatFits::choose(int width) const {
  // Order is preference: with needs of 700, 528 and 0, a width of 568 gives index 1, even though
  // index 2 fits too.
  for (int i = 0; i < alternatives_.size(); ++i)
    if (neededWidth(i) <= width) return i;
  return static_cast<int>(alternatives_.size()) - 1;
}

void ViewThatFits::refit() {
  if (alternatives_.isEmpty() || refitting_) return;
  // Moving shared children in makes them ask for a layout again.
  refitting_ = true;
  const int next = choose(width());
  if (next != chosen_) {
    // The old view is hidden before willShow runs, as that callback may take shared children out
    // of it.
    if (chosen_ >= 0) alternatives_[chosen_].view->hide();
    chosen_ = next;
    if (alternatives_[chosen_].willShow) alternatives_[chosen_].willShow();
  }
  QWidget* view = alternatives_[chosen_].view;
  view->setGeometry(rect());
  view->show();
  refitting_ = false;
}

QSize ViewThatFits::sizeHint() const {
  int height = 0;
  for (const Alternative& alternative : alternatives_) height = std::max(height, alternative.view->sizeHint().height());
  // The last alternative is taken whatever the width.
  return {alternatives_.isEmpty() ? 0 : neededWidth(static_cast<int>(alternatives_.size()) - 1), height};
}

// A minimum width of 0 lets a parent layout squeeze this widget below its hint, which is how the
// later alternatives get their turn.
QSize ViewThatFits::minimumSizeHint() const { return {0, sizeHint().height()}; }

void ViewThatFits::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refit();
}

bool ViewThatFits::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::LayoutRequest) refit();
  return handled;
}

}  // namespace qel::ui
