/*
 * Tags widgets with a string kept in a dynamic property and scrolls an area vertically until a
 * tagged one heads the viewport. Each scroll searches the content afresh and settles pending
 * layout before it measures, so the positions handed to motion() are current. The result tells
 * only whether the item was found, since the animation may still be running on return.
 */
#include "ui/session/scroll_view_reader.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QVariant>
#include <QtWidgets/QLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <algorithm>
#include <cmath>

#include "ui/ui.hpp"

namespace qel::ui {
namespace {
constexpr const char* identifierProperty = "qelIdentifier";
}  // namespace

void ScrollViewReader::setIdentifier(QWidget& item, const QString& identifier) {
  item.setProperty(identifierProperty, identifier);
}

QString ScrollViewReader::identifier(const QWidget& item) { return item.property(identifierProperty).toString(); }

QWidget* ScrollViewReader::item(const QString& identifier) const {
  // An untagged widget reads back as an empty string, so an empty request would otherwise match
  // the first of those.
  if (!area_ || !area_->widget() || identifier.isEmpty()) return nullptr;
  for (QWidget* candidate : area_->widget()->findChildren<QWidget*>())
    if (ScrollViewReader::identifier(*candidate) == identifier) return candidate;
  return nullptr;
}

bool ScrollViewReader::scrollTo(const QString& identifier, double durationSeconds, MotionCurve curve) {
  QWidget* target = item(identifier);
  if (!target) return false;
  // An item that has just opened or closed has a layout still to come: let
  // it settle, then have the area size its content and its range anew.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  if (QLayout* layout = area_->widget()->layout()) layout->activate();
  QEvent request(QEvent::LayoutRequest);
  QCoreApplication::sendEvent(area_, &request);
  QScrollBar* bar = area_->verticalScrollBar();
  const int top = target->mapTo(area_->widget(), QPoint(0, 0)).y();
  const double from = bar->value();
  // In content 1000 high under a viewport 400 high the bar ends at 600, so an item at 900 scrolls
  // only to 600.
  const double to = std::clamp(top, bar->minimum(), bar->maximum());
  // The animation may outlive the bar; its remaining steps then do nothing.
  QPointer<QScrollBar> guarded(bar);
  motion().animate({"scroll to item", durationSeconds, curve, from, to}, [guarded](double value) {
    if (guarded) guarded->setValue(static_cast<int>(std::lround(value)));
  });
  return true;
}

}  // namespace qel::ui
