// The inspector's settings panes as the program makes them: the look-up
// table, audio, source and viewer colour panes and the stream information
// panel, each kept in step with the bridge's snapshots. The output panes are
// not made here.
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
