// The main window's content: the session layout with its slots (video,
// tools, rail, inspector content) still empty.
#pragma once

#include <QtWidgets/QWidget>

namespace qel::ui {
class QELNativeWindowState;
}

namespace qel::app {

class UiStateBridge;
class PlayerIntents;

// `windowState` must outlive the content.
QWidget* makePlayerContentView(UiStateBridge& state, const PlayerIntents& intents,
                               ui::QELNativeWindowState& windowState, QWidget* parent);

}  // namespace qel::app
