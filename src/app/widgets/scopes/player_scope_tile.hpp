// One scope of one slot: the title row (the scope-choice menu and the units
// tag) over the plot, in which the kind's graticule is drawn and the trace
// image of the current measurement is laid over it, with a message in its
// place while there is nothing live to measure. Replays the tile model
// (app/scopes/player_scope_tile_model.hpp).
//
// The tile owns no state: it takes the store's and the feed's snapshots,
// shows the kind the store puts at its slot, and sends every choice as an
// intent (the store's edits through the intents it was given, float, dock
// and pop-out through the host's actions). Scrolling vertically over it
// steps to the next or previous kind, one step per gesture; assistive
// technologies read the plot as one element whose increase and decrease
// do the same.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QMargins>
#include <QtCore/QPointF>
#include <QtWidgets/QWidget>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/scopes/player_scope_tile_model.hpp"
#include "app/scopes/scope_scroll.hpp"
#include "app/scopes/scope_store_intents.hpp"

class QBoxLayout;
class QLabel;
class QWheelEvent;

namespace qel::app {

class PlayerIntents;
class ScopeTilePlot;
class ScopeTitleMenu;

// What the host offers a tile; an empty function is an action it does not
// offer.
struct PlayerScopeTileHost {
  struct Action {
    std::string name;  // the accessibility action's name
    std::function<void()> perform;
  };

  std::function<void()> popOut;
  // The float action, with the point the tile passes (never one so far).
  std::function<void(std::optional<QPointF>)> floatOver;
  // Also makes the plot's backing clear: the picture shows through.
  std::function<void()> dock;
  std::vector<Action> actions;
};

class PlayerScopeTile final : public QWidget {
  Q_OBJECT

 public:
  // `intents` identify the store: tiles given the same intents act on the
  // same store.
  PlayerScopeTile(int slot, std::shared_ptr<const ScopeStoreIntents> intents, QWidget* parent = nullptr);
  ~PlayerScopeTile() override;

  void setStore(const PlayerScopeStore::Snapshot& store);
  void setFeed(const PlayerScopeFeed::Snapshot& feed);
  // None: every slot in use counts as visible.
  void setVisibleSlots(std::optional<std::vector<int>> visibleSlots);
  void setHost(PlayerScopeTileHost host);
  // The largest height the plot may take.
  void setPlotCap(double cap = std::numeric_limits<double>::infinity());
  void setTitleInsets(const QMargins& insets);

  int slot() const { return slot_; }
  const PlayerScopeTileModel& model() const { return model_; }
  ScopeTitleMenu& titleMenu() const { return *titleMenu_; }
  QWidget& plot() const;
  // The units tag's label (hidden without a tag).
  QLabel& unitsTag() const { return *unitsTag_; }
  const ScopeScroll::ScrollTarget& scrollTarget() const { return scroll_; }

 protected:
  void wheelEvent(QWheelEvent* event) override;

 private:
  friend class ScopeTilePlot;
  void apply();
  void choose(const ScopeTitleMenuItem& item);
  // Increase (+1) and decrease (-1) cycle through the kinds the visible
  // slots leave free; the named actions are the model's.
  void accessibilityAdjust(int direction);
  void performAccessibilityAction(const std::string& name);

  int slot_;
  std::shared_ptr<const ScopeStoreIntents> intents_;
  PlayerScopeStore::Snapshot store_;
  PlayerScopeFeed::Snapshot feed_;
  std::optional<std::vector<int>> visibleSlots_;
  PlayerScopeTileHost host_;
  PlayerScopeTileModel model_;
  ScopeScroll::ScrollTarget scroll_;
  ScopeTitleMenu* titleMenu_ = nullptr;
  QLabel* unitsTag_ = nullptr;
  QBoxLayout* titleRow_ = nullptr;
  ScopeTilePlot* plot_ = nullptr;
};

// A wheel event as the scroll target reads it: Qt's begin phase is the
// began phase, its momentum phase momentum; precise when the event carries
// pixel deltas, else lines of 120 eighths of a degree; time in seconds.
ScopeScroll::Input scopeScrollInput(const QWheelEvent& event);

// The store's edits, each posted to the view model's loop.
std::shared_ptr<const ScopeStoreIntents> scopeStoreIntents(const PlayerIntents& intents);

}  // namespace qel::app
