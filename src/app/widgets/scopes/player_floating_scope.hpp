// A scope tile floating over the picture: the tile on a card of black at
// 0.62, the compact readout at its bottom-leading corner as far as the
// card's size allows, and a white resize handle at its bottom-trailing
// corner. Dragging the card moves it (once the pointer has gone 6 pt),
// dragging the handle resizes it, a double click docks the tile; the tile's
// menu offers the next corner, larger and smaller. The rules live in
// app/scopes/player_floating_scope_model.hpp.
//
// The card keeps only the gesture in progress: where it stands comes from
// the store's snapshot (the placement, as fractions of `room`), and a
// finished gesture is committed through the store's intents. Until the
// store's answer arrives the card stays where the gesture left it.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtWidgets/QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/scopes/player_floating_scope_model.hpp"
#include "app/scopes/scope_store_intents.hpp"

namespace qel::app {

class PlayerScopeReadout;
class PlayerScopeTile;

class PlayerFloatingScope : public QWidget {
  Q_OBJECT

 public:
  // `bounds` and `room` in the parent's coordinates.
  PlayerFloatingScope(std::shared_ptr<const ScopeStoreIntents> intents, int slot, QRectF bounds, QSizeF room,
                      bool roomForSecond, std::optional<std::vector<int>> visibleSlots, std::function<void()> popOut,
                      QWidget* parent = nullptr);
  ~PlayerFloatingScope() override;

  void setStore(const PlayerScopeStore::Snapshot& store);
  void setFeed(const PlayerScopeFeed::Snapshot& feed);
  void setArea(QRectF bounds, QSizeF room);

  static ScopeRect clampFrame(const ScopeRect& rect, const ScopeRect& bounds, double roomWidth) {
    return PlayerFloatingScopeModel::clampFrame(rect, bounds, roomWidth);
  }

  int slot() const { return slot_; }
  QRectF bounds() const;
  // Where the card stands now: the placed rectangle moved or grown by the
  // gesture in progress, clamped.
  ScopeRect liveRect() const;
  ScopeRect placedRect() const;
  PlayerScopeTile& tile() const { return *tile_; }
  // None while the tier is hidden.
  PlayerScopeReadout* readout() const;
  QWidget& handle() const { return *handle_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  friend class FloatingScopeHandle;
  void press(FloatingScopeDrag::Grip grip, QPointF global);
  void drag(QPointF global);
  void release(QPointF global);
  void commit(const ScopeRect& rect);
  void dock();
  void apply();

  std::shared_ptr<const ScopeStoreIntents> intents_;
  int slot_;
  PlayerFloatingScopeModel::Where where_;
  PlayerScopeStore::Snapshot store_;
  PlayerScopeFeed::Snapshot feed_;
  FloatingScopeDrag drag_;
  // The last committed rectangle, until the store's snapshot catches up.
  std::optional<ScopeRect> committed_;
  PlayerScopeTile* tile_;
  PlayerScopeReadout* readout_;
  QWidget* handle_;
};

}  // namespace qel::app
