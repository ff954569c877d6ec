// The inspector's settings panes as the program makes them: the look-up
// table, audio, source and viewer colour panes, the stream information
// panel and the DeckLink and NDI output panes with their disclosures'
// header status, each kept in step with the bridge's snapshots.
//
// Threads: the GUI thread only.
#pragma once

#include <memory>

#include "app/widgets/player_inspector_panes.hpp"

namespace qel::app {

class FileChooser;

// `chooser` answers "Load LUT…".
PlayerInspectorPanes playerSettingsPanes(std::shared_ptr<FileChooser> chooser);

}  // namespace qel::app
