// Scrolls a vertical scroll area to an identified item: the first widget in
// the area's content whose identifier (a property the item carries) equals
// the one asked for is brought to the top of the viewport, as far as the
// content lets it, through motion(). No item of that identifier (the empty
// one included) scrolls nothing.
#pragma once

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QScrollArea>

#include "ui/core/motion.hpp"

class QWidget;

namespace qel::ui {

class ScrollViewReader {
 public:
  static void setIdentifier(QWidget& item, const QString& identifier);
  static QString identifier(const QWidget& item);

  explicit ScrollViewReader(QScrollArea& area) : area_(&area) {}

  QWidget* item(const QString& identifier) const;
  // True when an item of that identifier was found (and scrolled to).
  bool scrollTo(const QString& identifier, double durationSeconds, MotionCurve curve);

 private:
  QPointer<QScrollArea> area_;
};

}  // namespace qel::ui
