// How much room a measurement readout gets, chosen by its host (the scopes
// panel, a floating scope): its width, the factor every length of the
// readout is scaled by, and the tier of lines it shows. Each tier has a
// fixed height, so the host can lay out before any measurement exists.
#pragma once

#include <array>

namespace qel::app {

struct PlayerScopeReadoutLayout {
  enum class Tier { full, compact, summary, hidden };
  static constexpr std::array<Tier, 4> allTiers{Tier::full, Tier::compact, Tier::summary, Tier::hidden};

  double width = 0;  // points
  double scale = 1;
  Tier tier = Tier::full;

  // In units of `scale`.
  static constexpr double heightUnits(Tier tier) {
    switch (tier) {
      case Tier::full: return 166;
      case Tier::compact: return 64;
      case Tier::summary: return 16;
      case Tier::hidden: return 0;
    }
    return 0;
  }
  double height() const { return heightUnits(tier) * scale; }

  friend bool operator==(const PlayerScopeReadoutLayout&, const PlayerScopeReadoutLayout&) = default;
};

}  // namespace qel::app
