// The scopes panel: one scope tile per shown slot, stacked or side by side
// 18 apart, with the measurement readout under them when there is room for
// it (the presenter app/scopes/player_scope_panel_layout.hpp decides which
// tiles, their least height and the readout's tier).
//
// The panel keeps no state: it re-evaluates from the bridge's latest
// snapshot (the store and the feed) on every notice and on every resize,
// and every edit goes out through the store's intents.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QPointF>
#include <QtWidgets/QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/scopes/player_scope_panel_layout.hpp"
#include "app/scopes/scope_store_intents.hpp"

namespace qel::app {

class PlayerScopeReadout;
class PlayerScopeTile;
class UiStateBridge;

class PlayerScopePanel : public QWidget {
  Q_OBJECT

 public:
  using Arrangement = PlayerScopeArrangement;
  // The slot and the point the tile passes.
  using FloatAction = std::function<void(int slot, std::optional<QPointF> point)>;

  PlayerScopePanel(UiStateBridge& store, std::shared_ptr<const ScopeStoreIntents> intents, Arrangement arrangement,
                   bool compact, bool roomForSecond, std::optional<std::vector<int>> visibleSlots,
                   std::function<void()> popOut, FloatAction floatAction, QWidget* parent = nullptr);
  ~PlayerScopePanel() override;

  // The number of tiles shown.
  int tileCount() const { return int(tiles_.size()); }
  // The tile of `slot`, none when it is not shown.
  PlayerScopeTile* tile(int slot) const;
  // None while the readout's tier is hidden.
  PlayerScopeReadout* readout() const;
  const PlayerScopePanelLayout& layout() const { return layout_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void apply();
  void place();

  UiStateBridge& store_;
  std::shared_ptr<const ScopeStoreIntents> intents_;
  Arrangement arrangement_;
  bool compact_;
  bool roomForSecond_;
  std::optional<std::vector<int>> visibleSlots_;
  std::function<void()> popOut_;
  FloatAction float_;
  PlayerScopePanelLayout layout_;
  std::map<int, PlayerScopeTile*> tiles_;
  PlayerScopeReadout* readout_;
};

}  // namespace qel::app
