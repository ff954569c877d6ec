/*
 * Connects a widget's place in the window tree to a pass object that does the attaching. The
 * widget reports updates, parent changes and its own destruction, and the pass calls back through
 * a function to find the window at that moment.
 */
#include "ui/session/native_session_window_reader.hpp"

#include <QtCore/QEvent>

#include "ui/session/qt_session_window.hpp"
#include "ui/ui.hpp"

namespace qel::ui {

NativeSessionWindowReader::WindowView::WindowView(QWidget* parent)
    : QWidget(parent), pass_(uiTimers(), [this]() -> std::shared_ptr<SessionWindowPort> {
        QWidget* top = window();
        // A widget without a parent is its own window() in Qt, so this case means it has not been
        // placed yet.
        if (top == this) return nullptr;  // in no window
        return QtSessionWindow::forWidget(top);
      }) {
  setFixedSize(0, 0);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

NativeSessionWindowReader::WindowView::~WindowView() { pass_.dismantle(); }

void NativeSessionWindowReader::WindowView::update(QELNativeWindowState& state, NativeVideoWindowGeometry geometry) {
  pass_.update(state, geometry);
}

bool NativeSessionWindowReader::WindowView::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // Reported after the base class has handled the event.
  if (event->type() == QEvent::ParentChange) pass_.movedToWindow();
  return handled;
}

NativeSessionWindowReader::WindowView* NativeSessionWindowReader::make(QWidget* parent, QELNativeWindowState& state,
                                                                       NativeVideoWindowGeometry geometry) {
  auto* view = new WindowView(parent);
  view->update(state, geometry);
  return view;
}

}  // namespace qel::ui
