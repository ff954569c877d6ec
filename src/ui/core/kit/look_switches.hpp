// The four look switches a container sets for everything inside it.
//
// Each switch is a Boolean with a key type of its own; where no container
// sets it, it has the key's default. The widgets of src/ui carry them down
// the widget tree (ui/kit/look.hpp); here are only the keys and the
// resolved set a view reads when it is evaluated.
#pragma once

#include <string_view>

namespace qel::ui {

// true selects the angular look, false the legacy look. The session layout
// sets it for the whole main window.
struct AngularControlsKey {
  static constexpr std::string_view name = "angularControls";
  static constexpr bool defaultValue = false;
};

// true selects touch metrics under the angular look and the controls' larger
// touch sizes. Nothing in the player sets it.
struct TouchControlsKey {
  static constexpr std::string_view name = "touchControls";
  static constexpr bool defaultValue = false;
};

// Read by the collapsible section; the inspector's "Stream info" section sets it.
struct ExpandedSectionsKey {
  static constexpr std::string_view name = "expandedSections";
  static constexpr bool defaultValue = false;
};

// Read by the collapsible section; the session window's control section sets
// it for its content.
struct SectionContentOnlyKey {
  static constexpr std::string_view name = "sectionContentOnly";
  static constexpr bool defaultValue = false;
};

// The four switches as one view sees them.
struct LookContext {
  bool angularControls = AngularControlsKey::defaultValue;
  bool touchControls = TouchControlsKey::defaultValue;
  bool expandedSections = ExpandedSectionsKey::defaultValue;
  bool sectionContentOnly = SectionContentOnlyKey::defaultValue;

  bool operator==(const LookContext&) const = default;
};

}  // namespace qel::ui
