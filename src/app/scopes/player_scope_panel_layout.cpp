/*
 * Divides the panel's height between the scope tiles and the readout below them. make picks the
 * tiles, reserves their minimum height and the gap, and hands what is left to tierFor. The gamut
 * flag is decided separately, from the slots that are visible rather than from the tile list.
 */
#include "app/scopes/player_scope_panel_layout.hpp"

#include <algorithm>

namespace qel::app {

namespace {

using Tier = PlayerScopeReadoutLayout::Tier;

std::vector<int> tileList(const PlayerScopeStore::Snapshot& store) {
  if (!store.popOutOwner) return store.dockedSlotIndices;
  std::vector<int> all;
  // The stored count is limited to the slots that exist, so a negative or too large one cannot
  // yield a bad index.
  const int count = std::clamp(store.desktopCount, 0, int(store.slots.size()));
  for (int slot = 0; slot < count; ++slot) all.push_back(slot);
  return all;
}

bool anyCIE(const PlayerScopeStore::Snapshot& store, const std::optional<std::vector<int>>& visibleSlots) {
  const auto isCIE = [&store](int slot) {
    return slot >= 0 && slot < int(store.slots.size()) &&
           store.slots[std::size_t(slot)] == color::VideoScopeKind::cie;
  };
  // A list that is present but empty means nothing is visible and gives false; only an absent list
  // falls back to the slots in use. isCIE checks each index, as a given list may hold any number.
  if (visibleSlots) return std::ranges::any_of(*visibleSlots, isCIE);
  const int count = std::clamp(store.desktopCount, 0, int(store.slots.size()));
  for (int slot = 0; slot < count; ++slot)
    if (isCIE(slot)) return true;
  return false;
}

}  // namespace

PlayerScopeReadoutLayout::Tier PlayerScopePanelLayout::tierFor(double width, double readoutHeight) {
  constexpr double s = kReadoutScale;
  for (const Tier tier : {Tier::full, Tier::compact, Tier::summary}) {
    // These widths equal the column sums of the readout's rows, so change them together. Scaled,
    // full needs 289.67 × 152.17 pt; a readout 300 wide but 100 high therefore gets compact.
    const double minimumWidth = tier == Tier::full ? 316 : tier == Tier::compact ? 178 : 104;
    if (width >= minimumWidth * s && readoutHeight >= PlayerScopeReadoutLayout::heightUnits(tier) * s) return tier;
  }
  return Tier::hidden;
}

PlayerScopePanelLayout PlayerScopePanelLayout::make(const PlayerScopeStore::Snapshot& store, const Input& input) {
  PlayerScopePanelLayout layout;
  layout.tiles = tileList(store);
  const int count = int(layout.tiles.size());
  // At least one row even without tiles, since the row count is a divisor below.
  layout.rows = input.arrangement == PlayerScopeArrangement::sideBySide ? 1 : std::max(count, 1);
  const double n = layout.rows;
  layout.available = input.height - kTileSpacing * (n - 1);
  layout.minimumTileHeight = std::min(std::max(layout.available / n, 0.0), kMaximumMinimumTileHeight);
  layout.gap = input.compact ? kCompactGap : kGap;
  // Two stacked tiles in 400 pt leave 382, less 200 for tiles and 14 for the gap: 168, enough for
  // full. In 200 pt the tiles take all 182 and the result is -14, which hides the readout.
  layout.readoutHeight = layout.available - n * layout.minimumTileHeight - layout.gap;
  layout.readout = {.width = input.width,
                    .scale = kReadoutScale,
                    .tier = tierFor(input.width, layout.readoutHeight)};
  layout.showsGamut = anyCIE(store, input.visibleSlots);
  return layout;
}

}  // namespace qel::app
