/*
 * Turns mouse drags, arrow keys and accessibility adjustments into writes to a bound double, and
 * paints the track and thumb from that same binding. The widget keeps no copy of the value:
 * painting, grabbing and nudging each read the binding again, and every change goes through
 * write(). A drag opens in beginDrag(), on the press or on a later move depending on clickToSet,
 * and closes on release; pressed_, dragging_ and grabOffset_ carry it from one mouse handler to
 * the next.
 */
#include "ui/kit/qel_square_slider.hpp"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <cmath>

#include "ui/core/kit/control_appearance.hpp"
#include "ui/kit/kit_paint.hpp"

namespace qel::ui {

QELSquareSlider::QELSquareSlider(Binding<double> value, QELSquareSliderOptions options, QWidget* parent)
    : QWidget(parent), value_(std::move(value)), options_(std::move(options)) {
  ensureKitInstalled();
  setFocusPolicy(Qt::StrongFocus);
  lookChanged();
}

void QELSquareSlider::apply() { update(); }

void QELSquareSlider::setValueText(std::optional<QString> valueText) {
  options_.valueText = std::move(valueText);
  update();
}

// Built afresh on each call because the touch setting comes from the look, which can change during
// the widget's life.
SquareSliderModel QELSquareSlider::model() const {
  SquareSliderModel m;
  m.lower = options_.lower;
  m.upper = options_.upper;
  m.step = options_.step;
  m.keyboardStep = options_.keyboardStep;
  m.touch = lookValue<TouchControlsKey>(*this);
  return m;
}

double QELSquareSlider::trackLength() const { return options_.vertical ? height() : width(); }

double QELSquareSlider::thumbPosition() const { return model().thumbPosition(value_.get(), trackLength()); }

void QELSquareSlider::lookChanged() {
  const int thickness = squareSliderThickness(lookValue<TouchControlsKey>(*this));
  if (options_.vertical) {
    setFixedWidth(thickness);
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  } else {
    setFixedHeight(thickness);
    setMinimumWidth(0);
    setMaximumWidth(QWIDGETSIZE_MAX);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  updateGeometry();
  update();
}

KitAccessibility QELSquareSlider::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Slider;
  a.name = accessibleLabel_;
  a.value = options_.valueText ? *options_.valueText : QString::asprintf("%.2f", value_.get());
  a.adjustable = true;
  return a;
}

QSize QELSquareSlider::sizeHint() const {
  const int thickness = squareSliderThickness(lookValue<TouchControlsKey>(*this));
  return options_.vertical ? QSize(thickness, 120) : QSize(120, thickness);
}

QSize QELSquareSlider::minimumSizeHint() const {
  const int thickness = squareSliderThickness(lookValue<TouchControlsKey>(*this));
  return options_.vertical ? QSize(thickness, 0) : QSize(0, thickness);
}

void QELSquareSlider::paintEvent(QPaintEvent*) {
  const SquareSliderModel m = model();
  const double length = trackLength();
  const double thumb = m.thumbSize();
  const double position = m.thumbPosition(value_.get(), length);
  // The filled part ends under the thumb's centre, not its edge: a thumb of 20 at position 40
  // fills up to 50.
  const double filled = position + thumb / 2;
  const double across = options_.vertical ? width() : height();
  const double middle = across / 2;

  QPainter painter(this);
  // In track coordinates: x along the track from its start, y across it.
  if (options_.vertical) {
    // Moves the origin to the bottom left and turns the x axis upwards, so the three fills below
    // serve both orientations.
    painter.translate(0, height());
    painter.rotate(-90);
  }
  painter.fillRect(QRectF(0, middle - 0.5, length, 1), toQColor(srgbWhite(0.18)));
  painter.fillRect(QRectF(0, middle - 0.5, filled, 1), toQColor(srgbWhite(0.66)));
  painter.fillRect(QRectF(position, middle - thumb / 2, thumb, thumb), Qt::white);
}

double QELSquareSlider::along(const QPointF& point) const {
  // Widget y grows downwards while the track starts at the bottom: with a height of 120, y = 30 is
  // 90 along the track.
  return options_.vertical ? trackLength() - point.y() : point.x();
}

void QELSquareSlider::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = true;
  pressPoint_ = event->position();
  // With no minimum distance a press is already the first change of the drag.
  if (options_.clickToSet) {
    // Must precede setValue(), since the grab offset is measured against the thumb's place before
    // the value changes.
    beginDrag(along(pressPoint_));
    setValue(along(pressPoint_) - grabOffset_, travel());
  }
}

void QELSquareSlider::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_) return QWidget::mouseMoveEvent(event);
  const QPointF point = event->position();
  if (!dragging_) {
    const QPointF moved = point - pressPoint_;
    if (std::hypot(moved.x(), moved.y()) < 3) return;
    // Starts from the press point, not the current one, so the offset records where the thumb was
    // taken hold of.
    beginDrag(along(pressPoint_));
  }
  setValue(along(point) - grabOffset_, travel());
}

void QELSquareSlider::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressed_) return QWidget::mouseReleaseEvent(event);
  pressed_ = false;
  if (!dragging_) return;  // a click that never became a drag
  // Needs the grab offset, so it runs before the reset, and before the closing callback, which
  // then finds the final value already written.
  setValue(along(event->position()) - grabOffset_, travel());
  dragging_ = false;
  grabOffset_ = 0;
  editingChanged(false);
}

void QELSquareSlider::beginDrag(double start) {
  const SquareSliderModel m = model();
  dragging_ = true;
  const double grab = start - (m.thumbPosition(value_.get(), trackLength()) + m.thumbSize() / 2);
  // With a tolerance of 7 and the centre at 50, a press at 54 keeps an offset of 4, so the
  // position used is still 50; a press at 80 gets offset 0 and the centre heads for 80.
  grabOffset_ = std::abs(grab) <= m.grabTolerance() ? grab : 0;
  editingChanged(true);
}

void QELSquareSlider::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Right: nudge(+1); return;
    case Qt::Key_Down:
    case Qt::Key_Left: nudge(-1); return;
    default: QWidget::keyPressEvent(event);
  }
}

void QELSquareSlider::nudge(int direction) {
  editingChanged(true);
  write(model().nudge(value_.get(), direction));
  editingChanged(false);
}

// Sends no editing callbacks itself; the drag handlers supply them around it.
void QELSquareSlider::setValue(double position, double travel) { write(model().setValue(position, travel)); }

void QELSquareSlider::write(double value) {
  // The repaint reads the binding again, so the thumb shows what the binding holds after the set,
  // not the value passed in.
  value_.set(value);
  update();
}

void QELSquareSlider::editingChanged(bool editing) {
  if (options_.onEditingChanged) options_.onEditingChanged(editing);
}

}  // namespace qel::ui
