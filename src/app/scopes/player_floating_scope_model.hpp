// Where a floating scope card stands and how the user moves it: the rules
// of the card over the picture, kept apart from the widget so they can be
// evaluated without a window.
//
// A card lives inside `bounds` (the picture inset by 8 pt) and is stored as
// fractions of `room` (the whole area holding the picture), so it keeps its
// place when the window resizes. A card is at least 140 × 100 pt unless the
// bounds are smaller, at most 80 % of the room's width, and always inside
// the bounds; a stored placement from an old or hand-edited store (fractions
// up to 3) is brought inside the same way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/scopes/floating_scope_placement.hpp"
#include "app/scopes/player_scope_readout_layout.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "app/scopes/scope_drawing.hpp"

namespace qel::app {

struct PlayerFloatingScopeModel {
  static constexpr double kMinimumWidth = 140;
  static constexpr double kMinimumHeight = 100;
  static constexpr double kMaximumRoomShare = 0.8;
  static constexpr double kReadoutScale = 11.0 / 12.0;
  // The padding around the tile: left and right, top, bottom.
  static constexpr double kSidePadding = 10;
  static constexpr double kTopPadding = 2;
  static constexpr double kBottomPadding = 8;
  static constexpr double kHandleHitSize = 40;
  static constexpr double kHandleSize = 10;
  static constexpr double kHandleInset = 6;
  static constexpr double kCardOpacity = 0.62;
  static constexpr double kHandleOpacity = 0.5;

  struct Where {
    int slot = 0;
    ScopeRect bounds;
    ScopeSize room;
  };

  struct Action {
    std::string name;
    ScopeRect target;  // committed when chosen
  };

  static ScopeRect clampFrame(const ScopeRect& rect, const ScopeRect& bounds, double roomWidth);
  // The stored placement mapped onto the room, or the slot's corner when
  // there is none (or an empty one); clamped.
  static ScopeRect placedRect(const PlayerScopeStore::Snapshot& store, const Where& where);
  // The placement that `rect` (clamped) stores: fractions of the room, all
  // zero for an empty room; never relative to the bounds.
  static FloatingScopePlacement commit(const ScopeRect& rect, const Where& where);
  // The placed rectangle moved by `move` and grown by `grow`, clamped.
  static ScopeRect liveRect(const ScopeRect& placed, ScopeSize move, ScopeSize grow, const Where& where);
  // The readout under the tile of a card of `card`'s size: at most the
  // compact lines.
  static PlayerScopeReadoutLayout readoutLayout(ScopeSize card);
  // "Move to next corner", "Make larger", "Make smaller", from the placed
  // rectangle.
  static std::vector<Action> actions(const ScopeRect& placed, const ScopeRect& bounds);
};

// The card's two drags and its double click, as the widget feeds them in
// global coordinates. A move starts once the pointer has gone 6 pt; a drag
// that starts on the handle resizes at once and no move starts with it.
class FloatingScopeDrag {
 public:
  static constexpr double kMoveThreshold = 6;

  enum class Grip { card, handle };

  struct Release {
    ScopeRect target;  // to commit
  };

  void press(Grip grip, ScopePoint global);
  void drag(ScopePoint global);
  // What to commit when the gesture did anything; the offsets return to
  // zero either way.
  std::optional<Release> release(ScopePoint global, const ScopeRect& placed);
  void cancel();

  ScopeSize move() const { return move_; }
  ScopeSize grow() const { return grow_; }
  bool moving() const { return moving_; }
  bool active() const { return grip_.has_value(); }

 private:
  std::optional<Grip> grip_;
  ScopePoint start_;
  bool moving_ = false;
  ScopeSize move_;
  ScopeSize grow_;
};

}  // namespace qel::app
