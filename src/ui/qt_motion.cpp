/*
 * Turns a motion request into a series of values: an animation passes each interpolated value to
 * the caller's function, and a request without a positive, finite duration delivers its end value
 * at once. animate returns while the animation still runs, so whatever the function captures must
 * stay valid until the last value.
 */
#include "ui/qt_motion.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEasingCurve>
#include <QtCore/QVariantAnimation>
#include <cmath>

namespace qel::ui {

namespace {
QEasingCurve::Type easingOf(MotionCurve curve) {
  switch (curve) {
    case MotionCurve::linear: return QEasingCurve::Linear;
    case MotionCurve::easeIn: return QEasingCurve::InQuad;
    case MotionCurve::easeOut: return QEasingCurve::OutQuad;
    case MotionCurve::easeInOut: return QEasingCurve::InOutQuad;
  }
  return QEasingCurve::Linear;
}
}  // namespace

void QtMotion::animate(const MotionRequest& request, std::function<void(double)> apply) {
  if (!apply) return;
  const double seconds = std::isfinite(request.durationSeconds) ? request.durationSeconds : 0;
  if (seconds <= 0) {
    apply(request.to);
    return;
  }
  // Owned by the application until it stops: one still running when the
  // program ends goes with the application instead of leaking.
  auto* animation = new QVariantAnimation(QCoreApplication::instance());
  animation->setStartValue(request.from);
  animation->setEndValue(request.to);
  // Capped at 60 s before the conversion, so the count of milliseconds fits an int: 0.25 s gives
  // 250 and 300 s gives 60000.
  animation->setDuration(static_cast<int>(std::lround(std::min(seconds, 60.0) * 1000)));
  animation->setEasingCurve(easingOf(request.curve));
  QObject::connect(animation, &QVariantAnimation::valueChanged,
                   [apply](const QVariant& value) { apply(value.toDouble()); });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace qel::ui
