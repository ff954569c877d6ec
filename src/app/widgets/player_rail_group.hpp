// The rail's toolbar group before the end controls: "Comments" and
// "People n" while in the call, "Signal" and the settings button, each
// shown, titled and selected as RailGroupModel says.
//
// Threads: the GUI thread only.
#pragma once

#include <functional>

#include "app/widgets/player_content_view.hpp"
#include "app/window/player_content_state.hpp"
#include "ui/core/binding.hpp"
#include "ui/session/qel_native_groups.hpp"

namespace qel::ui {
class QELNativeSettingsButton;
}

namespace qel::app {

class ToolbarControlButton;

class PlayerRailGroup final : public ui::QELNativeToolbarGroup {
  Q_OBJECT

 public:
  // `intents` and `content` must outlive the group; `settings` reads and
  // sets whether the inspector is shown.
  PlayerRailGroup(const PlayerContentIntents& intents, PlayerContentState& content, ui::Binding<bool> settings,
                  QWidget* parent = nullptr);

  void apply(const PlayerUiState& state);

  ToolbarControlButton& commentsButton() const { return *comments_; }
  ToolbarControlButton& peopleButton() const { return *people_; }
  ToolbarControlButton& signalButton() const { return *signal_; }
  ui::QELNativeSettingsButton& settingsButton() const { return *settings_; }

 Q_SIGNALS:
  // The window's own state changed (the people panel).
  void viewStateChanged();

 private:
  const PlayerContentIntents& intents_;
  PlayerContentState& content_;
  PlayerUiState state_;
  ToolbarControlButton* comments_;
  ToolbarControlButton* people_;
  ToolbarControlButton* signal_;
  ui::QELNativeSettingsButton* settings_;
};

}  // namespace qel::app
