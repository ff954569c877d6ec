// The main window's content. For now an empty dark view: the session
// layout with its slots takes its place here.
#pragma once

#include <QtWidgets/QWidget>

namespace qel::app {

class UiStateBridge;
class PlayerIntents;

QWidget* makePlayerContentView(UiStateBridge& state, const PlayerIntents& intents, QWidget* parent);

}  // namespace qel::app
