/*
 * Computes the rectangles of a floating scope card and tracks the gesture that changes them.
 * placedRect turns a stored placement into a rectangle, liveRect shifts it by the offsets
 * FloatingScopeDrag collects, and commit turns a target back into fractions. All three pass
 * through clampFrame, so what is previewed and what is stored obey the same limits. Targets from
 * release and actions are not clamped yet and rely on commit for that.
 */
#include "app/scopes/player_floating_scope_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/scopes/player_scope_panel_layout.hpp"

namespace qel::app {

namespace {

using Tier = PlayerScopeReadoutLayout::Tier;

// Slots 0 to 3 go top left, top right, bottom left and bottom right. In bounds of 800 × 450 the
// card is 250 × 207: the width stops at 250, and 0.46 of the height is less than 0.85 of the
// width.
ScopeRect cornerLayout(int slot, const ScopeRect& bounds) {
  const double width = std::min(0.46 * bounds.width, 250.0);
  const double height = std::min(0.46 * bounds.height, 0.85 * width);
  // The position allows for the minimum size clampFrame applies later, so 140 and 100 must match
  // kMinimumWidth and kMinimumHeight. Otherwise a small card would be widened past the edge and no
  // longer be anchored by its own corner.
  const double x = slot % 2 == 0 ? bounds.left() : bounds.right() - std::max(width, 140.0);
  const double y = slot < 2 ? bounds.top() : bounds.bottom() - std::max(height, 100.0);
  return {x, y, width, height};
}

bool isEmpty(const FloatingScopePlacement::Fraction& fraction) {
  // Written as a negated "greater than" so that NaN counts as empty too.
  return !(fraction.width > 0) || !(fraction.height > 0);
}

ScopePoint centre(const ScopeRect& rect) { return {rect.x + rect.width / 2, rect.y + rect.height / 2}; }

}  // namespace

ScopeRect PlayerFloatingScopeModel::clampFrame(const ScopeRect& rect, const ScopeRect& bounds, double roomWidth) {
  // The upper limit is applied last and beats the minimum: bounds 100 wide give a card 100 wide,
  // not 140. In a room of 1000 with bounds of 984, a request for 900 is cut to 800.
  const double width = std::min(std::max(std::min(kMaximumRoomShare * roomWidth, bounds.width), 0.0),
                                std::max(rect.width, kMinimumWidth));
  const double height = std::min(std::max(bounds.height, 0.0), std::max(rect.height, kMinimumHeight));
  // The size must be settled first, since the far limit depends on it. A card that grows past the
  // right or bottom edge is pushed back left or up.
  const double x = std::max(bounds.left(), std::min(bounds.right() - width, rect.x));
  const double y = std::max(bounds.top(), std::min(bounds.bottom() - height, rect.y));
  return {x, y, width, height};
}

ScopeRect PlayerFloatingScopeModel::placedRect(const PlayerScopeStore::Snapshot& store, const Where& where) {
  const bool inFrames = where.slot >= 0 && where.slot < int(store.floatFrames.size());
  const std::optional<FloatingScopePlacement> placement =
      inFrames ? store.floatFrames[std::size_t(where.slot)] : std::nullopt;
  ScopeRect rect;
  if (!placement || isEmpty(placement->fraction)) {
    rect = cornerLayout(where.slot, where.bounds);
  } else {
    const auto& fraction = placement->fraction;
    // Both lengths scale with the shorter side of the room, so the card keeps its proportions when
    // the room changes shape; only the position follows each axis.
    const double side = std::min(where.room.width, where.room.height);
    rect = {where.room.width * fraction.x, where.room.height * fraction.y, side * fraction.width,
            side * fraction.height};
  }
  return clampFrame(rect, where.bounds, where.room.width);
}

FloatingScopePlacement PlayerFloatingScopeModel::commit(const ScopeRect& rect, const Where& where) {
  const ScopeRect clamped = clampFrame(rect, where.bounds, where.room.width);
  FloatingScopePlacement placement;
  // In a room of 1000 × 500, a card of 250 × 200 at 100, 50 is stored as 0.1, 0.1, 0.5, 0.4. An
  // empty room would divide by zero; the zeros left instead make placedRect fall back to the
  // slot's corner.
  if (where.room.width > 0 && where.room.height > 0) {
    const double side = std::min(where.room.width, where.room.height);
    placement.fraction = {clamped.x / where.room.width, clamped.y / where.room.height, clamped.width / side,
                          clamped.height / side};
  }
  placement.relativeToBounds = false;
  return placement;
}

ScopeRect PlayerFloatingScopeModel::liveRect(const ScopeRect& placed, ScopeSize move, ScopeSize grow,
                                             const Where& where) {
  return clampFrame({placed.x + move.width, placed.y + move.height, placed.width + grow.width,
                     placed.height + grow.height},
                    where.bounds, where.room.width);
}

PlayerScopeReadoutLayout PlayerFloatingScopeModel::readoutLayout(ScopeSize card) {
  const double width = card.width - 2 * kSidePadding;
  // The cap is exactly the height tierFor asks for compact, which rules out the full tier. Both
  // sides must use the same scale, or compact could miss its own limit. A 250 × 200 card leaves
  // 230 wide and 58.67 high, which is compact.
  const double height =
      std::min(card.height - 80, PlayerScopeReadoutLayout::heightUnits(Tier::compact) * kReadoutScale);
  return {.width = width, .scale = kReadoutScale, .tier = PlayerScopePanelLayout::tierFor(width, height)};
}

std::vector<PlayerFloatingScopeModel::Action> PlayerFloatingScopeModel::actions(const ScopeRect& placed,
                                                                               const ScopeRect& bounds) {
  // Clockwise from the top left, so that index plus one, wrapping round, is the next corner.
  const std::array<ScopePoint, 4> corners{ScopePoint{bounds.left(), bounds.top()},
                                          ScopePoint{bounds.right(), bounds.top()},
                                          ScopePoint{bounds.right(), bounds.bottom()},
                                          ScopePoint{bounds.left(), bounds.bottom()}};
  const ScopePoint middle = centre(placed);
  std::size_t nearest = 0;
  double best = INFINITY;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const double distance = std::hypot(corners[i].x - middle.x, corners[i].y - middle.y);
    if (distance < best) {
      best = distance;
      nearest = i;
    }
  }
  const ScopePoint next = corners[(nearest + 1) % corners.size()];
  // The move target is centred on the corner and overhangs the bounds; clamping it on commit
  // brings it flush into that corner. The resize targets keep the top left point.
  return {
      {"Move to next corner",
       {next.x - placed.width / 2, next.y - placed.height / 2, placed.width, placed.height}},
      {"Make larger", {placed.x, placed.y, 1.25 * placed.width, 1.25 * placed.height}},
      {"Make smaller", {placed.x, placed.y, 0.8 * placed.width, 0.8 * placed.height}},
  };
}

void FloatingScopeDrag::press(Grip grip, ScopePoint global) {
  grip_ = grip;
  start_ = global;
  moving_ = false;
  move_ = {};
  grow_ = {};
}

void FloatingScopeDrag::drag(ScopePoint global) {
  if (!grip_) return;
  const ScopeSize translation{global.x - start_.x, global.y - start_.y};
  if (*grip_ == Grip::handle) {
    grow_ = translation;
    return;
  }
  // Once set, moving_ stays set, so going back within 6 pt still moves the card. Offsets count
  // from the press: a pull of 3, 4 is 5 pt and does nothing, while 6, 8 is 10 pt and moves the
  // card by all of it.
  if (!moving_ && std::hypot(translation.width, translation.height) >= kMoveThreshold) moving_ = true;
  if (moving_) move_ = translation;
}

std::optional<FloatingScopeDrag::Release> FloatingScopeDrag::release(ScopePoint global, const ScopeRect& placed) {
  // The release point counts as a last drag, so the target includes movement since the previous
  // event. The target must be built before cancel clears the grip and offsets; a card grip that
  // never passed the threshold gives none.
  drag(global);
  std::optional<Release> result;
  if (grip_ == Grip::handle)
    result = Release{{placed.x, placed.y, placed.width + grow_.width, placed.height + grow_.height}};
  else if (grip_ == Grip::card && moving_)
    result = Release{{placed.x + move_.width, placed.y + move_.height, placed.width, placed.height}};
  cancel();
  return result;
}

void FloatingScopeDrag::cancel() {
  grip_.reset();
  moving_ = false;
  move_ = {};
  grow_ = {};
}

}  // namespace qel::app
