// The measurement readout under the scope tiles: replays the readout model
// (app/scopes/player_scope_readout_model.hpp) in a frame of the layout's
// width and its tier's height, whatever the data.
//
// It takes the feed's snapshots and the host's layout, and sends its one
// intent, clearing the light maximums, through the function it was given
// (scopeResetLightIntent in the program). Each line, and each text of a line
// that is not read as one, is a child that assistive technologies see; the
// readout paints every text itself.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <vector>

#include "app/scopes/player_scope_feed.hpp"
#include "app/scopes/player_scope_readout_model.hpp"

class QAbstractButton;

namespace qel::app {

class PlayerIntents;
class ScopeReadoutAccessible;
class ScopeResetButton;

class PlayerScopeReadout : public QWidget {
  Q_OBJECT

 public:
  explicit PlayerScopeReadout(std::function<void()> resetLight, QWidget* parent = nullptr);
  ~PlayerScopeReadout() override;

  void setReadoutLayout(const PlayerScopeReadoutLayout& layout);
  void setShowsGamut(bool showsGamut);
  void setFeed(const PlayerScopeFeed::Snapshot& feed);

  const PlayerScopeReadoutModel& model() const { return model_; }
  // None while there is no light to reset.
  QAbstractButton* resetButton() const;

  // Where each text of `line` sits, in the readout's coordinates.
  QRectF itemRect(int line, int item) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void apply();
  void placeAccessibleChildren();
  double lineTop(int line) const;
  std::vector<QRectF> itemRects(int line) const;

  std::function<void()> resetLight_;
  PlayerScopeFeed::Snapshot feed_;
  PlayerScopeReadoutLayout layout_;
  bool showsGamut_ = false;
  PlayerScopeReadoutModel model_;
  ScopeResetButton* resetButton_ = nullptr;
  std::vector<ScopeReadoutAccessible*> lineViews_;
};

// Posts the store's resetLight to the view model's loop.
std::function<void()> scopeResetLightIntent(const PlayerIntents& intents);

}  // namespace qel::app
