/*
 * Arranges docked scope tiles and a shared readout inside one widget. Each change of the bridge
 * and each resize runs apply(), which computes a layout from the newest snapshot and the widget's
 * size, matches the existing tiles to it by slot and hands them the new data. place() then turns
 * that layout into geometry. Tiles are kept as long as their slot stays in the layout, and tiles_
 * holds just the current ones.
 */
#include "app/widgets/scopes/player_scope_panel.hpp"

#include <QtGui/QResizeEvent>
#include <algorithm>
#include <cmath>

#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/scopes/player_scope_readout.hpp"
#include "app/widgets/scopes/player_scope_tile.hpp"

namespace qel::app {

PlayerScopePanel::PlayerScopePanel(UiStateBridge& store, std::shared_ptr<const ScopeStoreIntents> intents,
                                   Arrangement arrangement, bool compact, bool roomForSecond,
                                   std::optional<std::vector<int>> visibleSlots, std::function<void()> popOut,
                                   FloatAction floatAction, QWidget* parent)
    : QWidget(parent),
      store_(store),
      intents_(std::move(intents)),
      arrangement_(arrangement),
      compact_(compact),
      roomForSecond_(roomForSecond),
      visibleSlots_(std::move(visibleSlots)),
      popOut_(std::move(popOut)),
      float_(std::move(floatAction)) {
  setObjectName("player.scopes");
  std::function<void()> resetLight;
  if (intents_ && intents_->resetLight) resetLight = intents_->resetLight;
  readout_ = new PlayerScopeReadout(std::move(resetLight), this);
  readout_->setObjectName("player.scopes.readout");
  readout_->hide();
  // Connected after readout_ exists, since apply() uses it on each run.
  connect(&store_, &UiStateBridge::changed, this, &PlayerScopePanel::apply);
  apply();
}

PlayerScopePanel::~PlayerScopePanel() = default;

PlayerScopeTile* PlayerScopePanel::tile(int slot) const {
  const auto found = tiles_.find(slot);
  return found == tiles_.end() ? nullptr : found->second;
}

PlayerScopeReadout* PlayerScopePanel::readout() const { return readout_->isVisibleTo(this) ? readout_ : nullptr; }

void PlayerScopePanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The layout itself depends on the size, so placing the old tiles again would not be enough:
  // tiles and readout may come or go.
  apply();
}

void PlayerScopePanel::apply() {
  const auto& state = store_.latest();
  // Before the first snapshot the bridge has no state, and empty snapshots stand in for it.
  const PlayerScopeStore::Snapshot store = state ? state->scopes : PlayerScopeStore::Snapshot{};
  const PlayerScopeFeed::Snapshot feed = state ? state->scopeFeed : PlayerScopeFeed::Snapshot{};
  layout_ = PlayerScopePanelLayout::make(store, {.width = double(width()),
                                                 .height = double(height()),
                                                 .arrangement = arrangement_,
                                                 .compact = compact_,
                                                 .visibleSlots = visibleSlots_});
  // Tiles still wanted move from tiles_ to kept, and what remains is deleted. With slots 0 and 1
  // present and a layout of 1 and 2, tile 1 is reused, 2 is made and 0 is deleted.
  std::map<int, PlayerScopeTile*> kept;
  for (const int slot : layout_.tiles) {
    PlayerScopeTile* tile = this->tile(slot);
    if (tile) {
      tiles_.erase(slot);
    } else {
      tile = new PlayerScopeTile(slot, intents_, this);
      tile->setPlotCap();
      tile->setTitleInsets({});
      PlayerScopeTileHost host;
      host.popOut = popOut_;
      if (float_) host.floatOver = [action = float_, slot](std::optional<QPointF> point) { action(slot, point); };
      tile->setHost(std::move(host));
      // Qt leaves a child hidden when it is added to a parent that is already visible, so it has
      // to be shown explicitly.
      tile->show();
    }
    tile->setVisibleSlots(visibleSlots_);
    tile->setStore(store);
    tile->setFeed(feed);
    kept[slot] = tile;
  }
  for (const auto& [slot, tile] : tiles_) delete tile;
  tiles_ = std::move(kept);

  const bool readoutShown = layout_.readout.tier != PlayerScopeReadoutLayout::Tier::hidden;
  if (readoutShown) {
    readout_->setReadoutLayout(layout_.readout);
    readout_->setShowsGamut(layout_.showsGamut);
    readout_->setFeed(feed);
  }
  // Must come before place(), which reads the readout's visibility to divide the height.
  readout_->setVisible(readoutShown);
  place();
}

// The readout takes its height first; the tiles share the rest, none lower
// than the least height.
void PlayerScopePanel::place() {
  const double width = this->width();
  const double readoutHeight = readout_->isVisibleTo(this) ? layout_.readout.height() : 0;
  // With a height of 300, a gap of 8 and a readout of 52, the tiles get 240. A panel too low for
  // the readout gives 0, not a negative height.
  const double tilesHeight = std::max(
      double(height()) - (readout_->isVisibleTo(this) ? layout_.gap + readoutHeight : 0), 0.0);
  const double spacing = PlayerScopePanelLayout::kTileSpacing;
  const int count = int(tiles_.size());
  double bottom = 0;
  int index = 0;
  for (const auto& [slot, tile] : tiles_) {
    QRectF frame;
    if (arrangement_ == Arrangement::sideBySide) {
      // Two tiles in a width of 408 with a spacing of 8 get 200 each, the second starting at 208.
      // With no tiles the loop does not run, so count is never 0 in the division.
      const double tileWidth = std::max((width - spacing * (count - 1)) / count, 0.0);
      const double tileHeight = std::max(tilesHeight, layout_.minimumTileHeight);
      frame = {index * (tileWidth + spacing), 0, tileWidth, tileHeight};
    } else {
      const double share = (tilesHeight - spacing * (count - 1)) / count;
      // The least height wins over the share: with 80 to share out and a least height of 100 each
      // tile gets 100, and the stack may run past the panel's bottom.
      const double tileHeight = std::max(share, layout_.minimumTileHeight);
      frame = {0, index * (tileHeight + spacing), width, tileHeight};
    }
    // Aligning rounds outwards, so the frame is cut back to the panel's width; the height is left
    // open because tiles may reach below the panel.
    tile->setGeometry(frame.toAlignedRect().intersected(QRect(0, 0, int(width), QWIDGETSIZE_MAX)));
    bottom = std::max(bottom, frame.bottom());
    ++index;
  }
  if (readout_->isVisibleTo(this)) {
    // Follows the lowest tile's real bottom, so tiles held at their least height push the readout
    // down instead of being covered. Without tiles it starts at the top, with no gap.
    const double top = count == 0 ? 0 : bottom + layout_.gap;
    readout_->setGeometry(QRectF(0, top, width, readoutHeight).toAlignedRect());
  }
}

}  // namespace qel::app
