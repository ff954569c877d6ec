// The settings panes the inspector's sections hold, made by whoever builds
// the window: the look-up-table pane, the audio pane, the source and viewer
// colour settings, the DeckLink and NDI output panes and the stream
// information rows, with the output disclosures' header status. A pane
// nobody makes is left empty.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <string>

#include "app/window/output_status.hpp"
#include "app/window/player_ui_state.hpp"

namespace qel::app {

struct OutputHeaderStatus {
  std::string summary;
  OutputStatusState state = OutputStatusState::off;
};

struct PlayerInspectorPanes {
  std::function<QWidget*()> lookUpTable;
  std::function<QWidget*()> audio;
  std::function<QWidget*()> sourceColour;
  std::function<QWidget*()> viewerColour;
  std::function<QWidget*()> deckLinkOutput;
  std::function<QWidget*()> ndiOutput;
  std::function<QWidget*()> streamInfo;
  // The output disclosures' headers; none reads as off without a summary.
  std::function<OutputHeaderStatus(const PlayerUiState&)> deckLinkStatus;
  std::function<OutputHeaderStatus(const PlayerUiState&)> ndiStatus;
};

}  // namespace qel::app
