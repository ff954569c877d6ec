// The settings panes the inspector's sections hold, made by whoever builds
// the window: the look-up-table pane, the audio pane, the source and viewer
// colour settings, the DeckLink and NDI output panes and the stream
// information rows, with the output disclosures' header status. A pane
// nobody makes is left empty.
//
// A pane is made once, from the context the inspector hands it, and keeps
// itself in step with the bridge's snapshots.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <string>

#include "app/window/output_status.hpp"
#include "app/window/player_ui_state.hpp"

namespace qel::app {

struct PlayerContentIntents;
class PlayerContentState;
class UiStateBridge;

// What a pane works with; every reference outlives the pane.
struct PlayerPaneContext {
  const PlayerContentIntents& intents;
  PlayerContentState& content;
  UiStateBridge& bridge;
  // Called after a pane changed the window's own state (the meter choice),
  // so that what shows it follows.
  std::function<void()> viewStateChanged;
};

using PlayerPaneFactory = std::function<QWidget*(const PlayerPaneContext&)>;

struct OutputHeaderStatus {
  std::string summary;
  OutputStatusState state = OutputStatusState::off;
};

struct PlayerInspectorPanes {
  PlayerPaneFactory lookUpTable;
  PlayerPaneFactory audio;
  PlayerPaneFactory sourceColour;
  PlayerPaneFactory viewerColour;
  PlayerPaneFactory deckLinkOutput;
  PlayerPaneFactory ndiOutput;
  PlayerPaneFactory streamInfo;
  // The output disclosures' headers; none reads as off without a summary.
  std::function<OutputHeaderStatus(const PlayerUiState&)> deckLinkStatus;
  std::function<OutputHeaderStatus(const PlayerUiState&)> ndiStatus;
};

}  // namespace qel::app
