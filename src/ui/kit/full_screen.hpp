// Brings the application's first visible top-level window to the front and
// toggles it into full screen.
//
// The first visible window in QApplication::topLevelWidgets()'s order is
// taken; with none visible nothing happens and nothing is scheduled. A
// fixed-size window is made resizable (its size limits are lifted and stay
// lifted), raised and activated; the full-screen toggle runs on a later turn
// of the event loop, after the window manager has seen the raise, and only
// if the window still exists then. It toggles: a window already in full
// screen leaves it.
//
// Threads: the GUI thread.
#pragma once

namespace qel::ui {

void enterFullScreenOnFirstVisibleWindow();

}  // namespace qel::ui
