// The store's derived visible sets, the editing operations and pop-out
// ownership. Each operation persists through the hook of the field it
// assigns: one assignment of a whole field per change, so one save.
#include <algorithm>
#include <utility>

#include "app/scopes/player_scope_store.hpp"

namespace qel::app {

namespace {

constexpr std::string_view kScopesPoppedOutKey = "player.scopes.poppedOut";
constexpr int kScopeKindCount = 6;

bool isScopeSlot(int slot) { return slot >= 0 && slot < kScopeKindCount; }
bool isScopeFloatPosition(int slot) { return slot >= 0 && slot < PlayerScopeStore::kFloatPositions; }

}  // namespace

std::vector<color::VideoScopeKind> PlayerScopeStore::activeSlotKinds() const {
  const auto& slots = slots_.value();
  const auto count = std::clamp(desktopCount_.value(), 0, kScopeKindCount);
  return {slots.begin(), slots.begin() + count};
}

std::set<color::VideoScopeKind> PlayerScopeStore::visibleKinds() const {
  if (!enabled_.value()) return {};
  // Popped out behind other windows: nothing is on screen to compute for.
  if (popOutOwner_.value() && !popOutVisible_) return {};
  const auto active = activeSlotKinds();
  return {active.begin(), active.end()};
}

color::VideoScopeSettings PlayerScopeStore::currentSettings() const {
  return color::VideoScopeSettings{visibleKinds(), scale_.value(), detail_.value(), trace_.value(), guides_.value()};
}

std::vector<int> PlayerScopeStore::dockedSlotIndices() const {
  std::vector<int> docked;
  for (int slot = 0; slot < desktopCount_.value(); ++slot)
    if (!(isScopeFloatPosition(slot) && floating_.value()[slot])) docked.push_back(slot);
  return docked;
}

std::vector<int> PlayerScopeStore::floatingSlotIndices() const {
  std::vector<int> floating;
  for (int slot = 0; slot < desktopCount_.value(); ++slot)
    if (isScopeFloatPosition(slot) && floating_.value()[slot]) floating.push_back(slot);
  return floating;
}

void PlayerScopeStore::setKind(color::VideoScopeKind kind, int slot) {
  assertOnMainLoop();
  if (!isScopeSlot(slot)) return;
  auto slots = slots_.value();
  const auto found = std::find(slots.begin(), slots.end(), kind);
  if (found == slots.end() || found == slots.begin() + slot) return;
  // Every kind sits somewhere: the tile's former kind moves to where the
  // chosen one was, visible or not.
  std::iter_swap(found, slots.begin() + slot);
  assignSlots(slots);
}

void PlayerScopeStore::cycleKind(int slot, int step, std::optional<std::vector<int>> visibleSlots) {
  assertOnMainLoop();
  if (!isScopeSlot(slot) || step == 0) return;
  const auto& slots = slots_.value();
  std::vector<int> others;
  if (visibleSlots) {
    others = std::move(*visibleSlots);
  } else {
    for (int position = 0; position < desktopCount_.value(); ++position) others.push_back(position);
  }
  std::set<color::VideoScopeKind> occupied;
  for (const int position : others)
    if (position != slot && isScopeSlot(position)) occupied.insert(slots[position]);
  // The kind order is the declaration order; only the step's sign counts.
  const int direction = step > 0 ? 1 : -1;
  const int start = static_cast<int>(slots[slot]);
  auto reached = slots[slot];
  for (int move = 1; move <= kScopeKindCount; ++move) {
    reached = static_cast<color::VideoScopeKind>(((start + direction * move) % kScopeKindCount + kScopeKindCount) %
                                                 kScopeKindCount);
    if (!occupied.contains(reached)) break;
  }
  setKind(reached, slot);
}

void PlayerScopeStore::setCount(int count) {
  assertOnMainLoop();
  const int old = desktopCount_.value();
  if (count < 1 || count > 4 || count == old) return;
  // A revealed tile comes back docked, one floating save per tile.
  for (int slot = old; slot < count; ++slot) {
    if (!isScopeFloatPosition(slot) || !floating_.value()[slot]) continue;
    auto floating = floating_.value();
    floating[slot] = false;
    assignFloating(floating);
  }
  desktopCount_.set(count);
  changed_.send();
  save();
}

void PlayerScopeStore::removeSlot(int slot) {
  assertOnMainLoop();
  const int last = desktopCount_.value() - 1;
  if (last < 1 || slot < 0 || slot > last) return;
  // The removed tile's kind, flag and placement travel to the last visible
  // position, then fall just outside the visible range.
  for (int position = slot + 1; position <= last; ++position) {
    auto slots = slots_.value();
    std::swap(slots[position - 1], slots[position]);
    assignSlots(slots);
    auto floating = floating_.value();
    std::swap(floating[position - 1], floating[position]);
    assignFloating(floating);
    auto frames = floatFrames_.value();
    std::swap(frames[position - 1], frames[position]);
    assignFloatFrames(frames);
  }
  setCount(last);
}

void PlayerScopeStore::toggleGuide(color::VideoScopeGamut gamut) {
  assertOnMainLoop();
  auto guides = guides_.value();
  if (!guides.erase(gamut)) guides.insert(gamut);
  setGuides(std::move(guides));
}

void PlayerScopeStore::setFloating(bool floating, int slot, std::optional<FloatingScopePlacement> placement) {
  assertOnMainLoop();
  if (!isScopeFloatPosition(slot)) return;
  if (placement) {
    auto frames = floatFrames_.value();
    frames[slot] = std::move(placement);
    assignFloatFrames(frames);
  }
  if (floating_.value()[slot] == floating) return;
  auto flags = floating_.value();
  flags[slot] = floating;
  assignFloating(flags);
}

void PlayerScopeStore::setFloatPlacement(const FloatingScopePlacement& placement, int slot) {
  assertOnMainLoop();
  if (!isScopeFloatPosition(slot)) return;
  if (floatFrames_.value()[slot] == placement) return;
  auto frames = floatFrames_.value();
  frames[slot] = placement;
  assignFloatFrames(frames);
}

bool PlayerScopeStore::shouldRestorePopOut() const {
  return enabled_.value() && defaults_->getBoolean(kScopesPoppedOutKey).value_or(false);
}

void PlayerScopeStore::beginPopOut(const platform::Uuid& owner) {
  assertOnMainLoop();
  // The first window to pop the scopes out keeps them.
  if (!enabled_.value() || popOutOwner_.value()) return;
  popOutOwner_.set(owner);
  changed_.send();
  (void)defaults_->setBoolean(kScopesPoppedOutKey, true);
  // Still hidden: the engine computes nothing until the window is seen.
  reapplySettings();
}

void PlayerScopeStore::setPopOutVisible(bool visible) {
  assertOnMainLoop();
  if (!popOutOwner_.value() || visible == popOutVisible_) return;
  popOutVisible_ = visible;
  changed_.send();
  reapplySettings();
}

void PlayerScopeStore::endPopOut(bool rememberPoppedOut) {
  assertOnMainLoop();
  if (!rememberPoppedOut) (void)defaults_->remove(kScopesPoppedOutKey);
  if (!popOutOwner_.value()) return;
  popOutOwner_.set(std::nullopt);
  popOutVisible_ = false;
  changed_.send();
  reapplySettings();
}

}  // namespace qel::app
