/*
 * Supplies the inspector with factories for its settings panes and with functions for the output
 * headers' status. Nothing is built when the table is made: a factory creates its pane when called
 * with a context, then ties it to that context's bridge so that it follows the snapshots. The
 * status functions hold no state and work from the snapshot passed in.
 */
#include "app/widgets/player_settings_panes.hpp"

#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/file_chooser.hpp"
#include "app/widgets/player_audio_pane.hpp"
#include "app/widgets/player_colour_settings.hpp"
#include "app/widgets/player_decklink_output_pane.hpp"
#include "app/widgets/player_lut_settings.hpp"
#include "app/widgets/player_ndi_output_pane.hpp"
#include "app/widgets/player_stream_info_panel.hpp"
#include "app/window/decklink_output_pane_rules.hpp"
#include "app/window/ndi_output_pane_rules.hpp"

namespace qel::app {

namespace {

// `pane` shows the newest snapshot now and every later one.
template <class Pane>
Pane* followingSnapshots(UiStateBridge& bridge, Pane* pane) {
  // The bridge may have no snapshot yet, in which case the pane keeps its initial look until the
  // first change. Without this first apply, a pane opened late would stay unfilled until the next
  // snapshot.
  if (const auto& latest = bridge.latest()) pane->apply(*latest);
  // The pane is the connection's context object, so Qt drops the connection when the pane is
  // destroyed and the captured pointer is not used afterwards. The handler asks the bridge again
  // rather than holding on to a snapshot.
  QObject::connect(&bridge, &UiStateBridge::changed, pane, [&bridge, pane] {
    if (const auto& latest = bridge.latest()) pane->apply(*latest);
  });
  return pane;
}

}  // namespace

PlayerInspectorPanes playerSettingsPanes(std::shared_ptr<FileChooser> chooser) {
  PlayerInspectorPanes panes;
  // The chooser is captured by value, so the factory shares its ownership and can still hand it to
  // a pane after this function has returned.
  panes.lookUpTable = [chooser](const PlayerPaneContext& context) -> QWidget* {
    return followingSnapshots(context.bridge, new PlayerLUTSettings(context.intents, chooser));
  };
  panes.audio = [](const PlayerPaneContext& context) -> QWidget* {
    return followingSnapshots(context.bridge,
                              new PlayerAudioPane(context.intents, context.content, context.viewStateChanged));
  };
  panes.sourceColour = [](const PlayerPaneContext& context) -> QWidget* {
    return followingSnapshots(context.bridge, new PlayerSourceColorSettings(context.intents));
  };
  panes.viewerColour = [](const PlayerPaneContext& context) -> QWidget* {
    return followingSnapshots(context.bridge, new PlayerViewerColorSettings(context.intents));
  };
  panes.streamInfo = [](const PlayerPaneContext& context) -> QWidget* {
    return followingSnapshots(context.bridge, new PlayerStreamInfoPanel);
  };
  panes.deckLinkOutput = [](const PlayerPaneContext& context) -> QWidget* {
    return followingSnapshots(context.bridge, new PlayerDeckLinkOutputPane(context.intents, context.content));
  };
  panes.ndiOutput = [](const PlayerPaneContext& context) -> QWidget* {
    return followingSnapshots(context.bridge, new PlayerNDIOutputPane(context.intents, context.content));
  };
  // Copies the summary and state out of the pane's rules into the header's type, so header and
  // pane rules share one source.
  panes.deckLinkStatus = [](const PlayerUiState& state) {
    const OutputPaneStatus status = deckLinkOutputStatus(state);
    return OutputHeaderStatus{status.summary, status.state};
  };
  panes.ndiStatus = [](const PlayerUiState& state) {
    const OutputPaneStatus status = ndiOutputStatus(state);
    return OutputHeaderStatus{status.summary, status.state};
  };
  return panes;
}

}  // namespace qel::app
