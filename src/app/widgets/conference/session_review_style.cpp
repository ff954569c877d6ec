/*
 * Finds the touch flag by walking up the widget tree and supplies the review colours, the three
 * fixed ones built on first use and handed out as copies.
 */
#include "app/widgets/conference/session_review_style.hpp"

#include <QtCore/QVariant>
#include <QtWidgets/QWidget>

namespace qel::app {

bool sessionReviewTouchStyle(const QWidget& widget) {
  for (const QWidget* at = &widget; at; at = at->parentWidget()) {
    // An unset property reads as an invalid QVariant, so a widget set to false ends the walk and
    // hides an ancestor's true.
    const QVariant value = at->property(SessionReviewTouchStyleKey::name);
    if (value.isValid()) return value.toBool();
  }
  return SessionReviewTouchStyleKey::defaultValue;
}

QColor reviewAmber() {
  static const QColor amber = QColor::fromRgbF(0.918F, 0.702F, 0.031F, 1);
  return amber;
}

QColor reviewGrey() {
  static const QColor grey = QColor::fromRgb(166, 166, 166);
  return grey;
}

QColor reviewRed() {
  static const QColor red = QColor::fromRgb(239, 68, 68);
  return red;
}

QColor reviewWhite(double opacity) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity)); }
QColor reviewBlack(double opacity) { return QColor::fromRgbF(0, 0, 0, static_cast<float>(opacity)); }

}  // namespace qel::app
