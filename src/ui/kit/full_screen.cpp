/*
 * Picks the first visible top-level window, lifts a fixed size, raises it, then queues the
 * full-screen toggle through qApp.
 */
#include "ui/kit/full_screen.hpp"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace qel::ui {

namespace {

QWidget* firstVisibleWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isWindow() && widget->isVisible()) return widget;
  }
  return nullptr;
}

}  // namespace

void enterFullScreenOnFirstVisibleWindow() {
  QWidget* window = firstVisibleWindow();
  if (!window) return;
  // Equal limits mean a fixed size, which would keep the window from growing to full screen.
  if (window->minimumSize() == window->maximumSize()) {
    window->setMinimumSize(0, 0);
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  window->raise();
  window->activateWindow();
  QMetaObject::invokeMethod(
      qApp,
      [target = QPointer<QWidget>(window)] {
        // The QPointer turns null if the window is deleted before the queued call runs.
        if (!target) return;
        if (target->isFullScreen()) {
          target->showNormal();
        } else {
          target->showFullScreen();
        }
      },
      Qt::QueuedConnection);
}

}  // namespace qel::ui
