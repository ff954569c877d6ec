// The player's interface in Qt Widgets.
//
// Architecture
//   - ui/core (qel_ui_core, no Qt) holds what can be decided without a
//     display: palette and fonts as values, the look tables of every control,
//     layout maths, presenters. src/ui's widgets read those tables and paint.
//     No target below src/ui links or includes Qt.
//   - A view is a QWidget that re-evaluates from the values it is given
//     (`apply(...)`, idempotent) and keeps only gesture and hover state.
//     Lasting state lives with the caller and reaches the view as a
//     Binding<T> (ui/core/binding.hpp).
//   - The look switches (ui/kit/look.hpp) travel down the widget tree: a
//     container's value holds for every descendant until one overrides it,
//     and a change or a re-parenting restyles the subtree at once.
//   - Lengths are device-independent pixels; fonts are set with
//     QFont::setPixelSize ("system" is the desktop's general family,
//     "monospaced" its fixed family; weights 400, 500, 600, 700).
//   - Every text is plain text (Qt::PlainText): names and messages from peers
//     never become rich text, links or images.
//   - Help text is the tooltip; accessibility goes through QAccessible
//     (ui/kit/kit_accessibility.hpp).
//   - Every animation goes through motion() and every GUI timer through
//     uiTimers(), so tests swap in InstantMotion and ManualUiTimers.
//   - Symbols are our own SVGs (resources/icons), drawn by QtSvg and tinted
//     (ui/kit/symbol_image.hpp).
//
// Threads
//   Everything here runs on the GUI thread. The engine's state reaches it as
//   values posted to that thread; user intents leave it as calls posted to
//   the engine's executor. Nothing here blocks or waits on another thread.
#pragma once

#include "ui/core/motion.hpp"
#include "ui/core/ui_timers.hpp"

class QWidget;

namespace qel::ui {

// The Motion every view animates through: QtMotion unless a test set another.
Motion& motion();
// nullptr restores QtMotion. The caller keeps `replacement` alive while set.
void setMotion(Motion* replacement);

// The Motion `widget` animates through: motion(), unless the widget or a
// container above it turned motion off, in which case every change is
// applied at once and nothing is recorded (the session layout shows and
// hides its chrome that way).
Motion& motionFor(const QWidget& widget);
void setMotionOff(QWidget& container, bool off);

// The timers every view uses: QtUiTimers unless a test set others.
UiTimers& uiTimers();
// nullptr restores QtUiTimers. The caller keeps `replacement` alive while set.
void setUiTimers(UiTimers* replacement);

}  // namespace qel::ui
