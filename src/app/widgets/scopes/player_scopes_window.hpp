// The "Scopes" window ("player-scopes"): the scopes popped out of the main
// window. While a main window owns the pop-out it shows "Return to player"
// above the scopes panel; the moment no window owns it (also when it is
// first shown without an owner) it closes itself.
//
// The main window asks for the pop-out and opens this window at once, while
// the snapshot that shows the owner may still be on its way. So when shown,
// the window asks for a snapshot built after every intent posted so far and
// decides on showing from that one on; older snapshots only fill it.
//
// The panel's least size grows with the tile count n: 290 wide, and
// 100·n + 18·(n − 1) + 14 + 153 high; the window's least size follows from
// it (with the button and 20 pixels of padding), and it opens at 440 × 560
// unless a saved frame comes back (ScopeWindowEvents).
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <memory>

#include "app/binding/player_intents.hpp"

namespace qel::platform {
class KeyValueStore;
}
namespace qel::ui {
class NativeControlButton;
}

namespace qel::app {

class UiStateBridge;
class PlayerScopePanel;

inline constexpr const char* kScopesWindowIdentifier = "player-scopes";

class PlayerScopesWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kDefaultWidth = 440;
  static constexpr int kDefaultHeight = 560;
  static constexpr int kPadding = 20;
  static constexpr int kSpacing = 14;
  static constexpr int kPanelMinimumWidth = 290;
  static constexpr int panelMinimumHeight(int tiles) { return 100 * tiles + 18 * (tiles - 1) + 14 + 153; }

  // `frames`: the standard store, where the window's frame is kept.
  PlayerScopesWindow(UiStateBridge& store, PlayerIntents intents, std::shared_ptr<platform::KeyValueStore> frames,
                     QWidget* parent = nullptr);

  ui::NativeControlButton& returnButton() const { return *returnButton_; }
  PlayerScopePanel& panel() const { return *panel_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void apply();

  UiStateBridge& store_;
  PlayerIntents intents_;
  // The snapshot request of the latest show; snapshots answering an older
  // one never close the window.
  std::uint64_t showTicket_ = 0;
  ui::NativeControlButton* returnButton_;
  PlayerScopePanel* panel_;
};

}  // namespace qel::app
