// What the scopes panel shows at a given size: which tiles, how high each
// must at least be, how much is left for the readout under them and which
// readout tier fits there, and whether the readout shows gamut lines.
//
// The panel keeps no state: every store change and every resize evaluates
// this afresh. Sizes are in points.
#pragma once

#include <optional>
#include <vector>

#include "app/scopes/player_scope_readout_layout.hpp"
#include "app/scopes/player_scope_store.hpp"

namespace qel::app {

enum class PlayerScopeArrangement { stacked, sideBySide };

struct PlayerScopePanelLayout {
  static constexpr double kTileSpacing = 18;
  static constexpr double kMaximumMinimumTileHeight = 100;
  static constexpr double kCompactGap = 6;
  static constexpr double kGap = 14;
  static constexpr double kReadoutScale = 11.0 / 12.0;

  struct Input {
    double width = 0;
    double height = 0;
    PlayerScopeArrangement arrangement = PlayerScopeArrangement::stacked;
    bool compact = false;
    // None: every slot in use counts as visible.
    std::optional<std::vector<int>> visibleSlots{};
  };

  // The slots shown, in order: the docked ones, or every slot in use while
  // a window owns the pop-out (floating ones included).
  std::vector<int> tiles;
  int rows = 1;                  // n
  double available = 0;          // A
  double minimumTileHeight = 0;  // M
  double gap = kGap;             // G
  double readoutHeight = 0;      // R, negative when the tiles take it all
  PlayerScopeReadoutLayout readout;
  bool showsGamut = false;

  static PlayerScopePanelLayout make(const PlayerScopeStore::Snapshot& store, const Input& input);
  // First match of full, compact, summary; hidden otherwise.
  static PlayerScopeReadoutLayout::Tier tierFor(double width, double readoutHeight);
};

}  // namespace qel::app
