// How the speaker audition controls look in each of the kit's three looks
// (legacy, angular desktop, angular touch): the route menu's label and the
// channel strip's solo and mute toggles. Sizes in points (device-independent
// pixels). Qt-free; src/ui/meters draws from these values.
#pragma once

#include <string>

#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/look_switches.hpp"
#include "ui/core/kit/srgb_color.hpp"

namespace qel::ui {

struct SpeakerMenuLabelStyle {
  std::string name;  // "Speakers", or "SPEAKERS" in the legacy look
  KitFont nameFont;
  SrgbColor nameColor;
  KitFont titleFont;
  SrgbColor titleColor;
  bool showsChevron = false;  // "chevron.up.chevron.down" after the title
  KitFont chevronFont;
  SrgbColor chevronColor;
  int spacing = 0;             // between the row's parts
  int minimumStretch = 0;      // a stretch between name and title, when > 0
  int minimumHeight = 0;
  int horizontalPadding = 0;
  int verticalPadding = 0;
  SrgbColor fill;
  SrgbColor border;  // drawn inside the edge
  double borderWidth = 0;
  double cornerRadius = 0;
};

enum class SpeakerToggleKind { solo, mute };

struct SpeakerToggleAppearance {
  SrgbColor letterColor;
  SrgbColor fill;
  SrgbColor border;  // 1 point inside the edge; clear draws none
  bool operator==(const SpeakerToggleAppearance&) const = default;
};

struct SpeakerStripStyle {
  KitFont numberFont;
  SrgbColor numberColor;
  int numberWidth = 0;
  KitFont letterFont;
  int toggleWidth = 0;
  int toggleHeight = 0;
  double toggleCornerRadius = 0;
  static constexpr int columnSpacing = 2;  // number, "S", "M" in a column
  static constexpr int rowSpacing = 4;     // between the channels' columns
  bool angular = false;
  bool touch = false;

  SrgbColor activeColor(SpeakerToggleKind kind) const;
  SpeakerToggleAppearance toggleAppearance(SpeakerToggleKind kind, bool isOn) const;
};

// The menu above the strip.
inline constexpr int kSpeakerAuditionSpacing = 6;

SpeakerMenuLabelStyle speakerMenuLabelStyle(const LookContext& look);
SpeakerStripStyle speakerStripStyle(const LookContext& look);

}  // namespace qel::ui
