/*
 * Names the guides menu's entries and buttons and works out where the panel opens. Placement first
 * derives the wanted offsets from the button, then clamps each to the window.
 */
#include "app/window/frame_guides_menu.hpp"

#include <algorithm>
#include <cmath>

namespace qel::app {

namespace {

// An infinite window height would otherwise end in infinity minus infinity, a NaN, in the panel's
// frame.
double finite(double value) { return std::isfinite(value) ? value : 0; }

// `offset` kept within 0 and `room` - `extent`; 0 wins when there is no room.
double within(double offset, double extent, double room) { return std::max(0.0, std::min(offset, room - extent)); }

}  // namespace

std::string_view guidesMenuLabel(ui::ReviewGuidePreset preset) {
  return preset == ui::ReviewGuidePreset::off ? "Off" : ui::shortTitle(preset);
}

std::string_view guidesRowLabel(ui::ReviewGuidePreset preset) { return ui::shortTitle(preset); }

std::string guidesToolbarTitle(ui::ReviewGuidePreset preset) {
  if (!ui::isActive(preset)) return "Guides";
  return "Guides " + std::string(guidesRowLabel(preset));
}

GuidesMenuPlacement guidesMenuPlacement(ui::PlaneSize window, ui::PlaneRect button, ui::PlaneSize panel) {
  const double width = std::max(0.0, finite(window.width));
  const double height = std::max(0.0, finite(window.height));
  const double panelWidth = std::max(0.0, finite(panel.width));
  const double panelHeight = std::max(0.0, finite(panel.height));

  // In a 1000 by 600 window with a 200 by 300 panel, a button at x 900, y 550 wants leading 884
  // and bottom 64; clamping makes leading 800, and the frame's top becomes 600 - 64 - 300 = 236.
  const double leading = std::max(finite(button.minX()) - kGuidesMenuEdgeInset, kGuidesMenuEdgeInset);
  const double bottom = std::max(height - finite(button.minY()) + kGuidesMenuGap, 0.0);

  GuidesMenuPlacement placement;
  placement.leading = within(leading, panelWidth, width);
  placement.bottom = within(bottom, panelHeight, height);
  placement.frame = {placement.leading, height - placement.bottom - panelHeight, panelWidth, panelHeight};
  return placement;
}

bool showsGuidesMenu(bool showGuides, const std::optional<ui::PlaneRect>& anchor) {
  return showGuides && anchor.has_value();
}

}  // namespace qel::app
