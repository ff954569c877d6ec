// How the call's tiles are laid out around the programme: four modes in a
// fixed order, each with a title and the name of its system symbol (the UI
// kit maps the name to an icon), and a step to the next mode.
//
// Thread note: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::app {

enum class PlayerLayoutMode : std::uint8_t { verticalPanel, horizontalStrip, grid, spotlight };

inline constexpr std::array<PlayerLayoutMode, 4> kAllPlayerLayoutModes{
    PlayerLayoutMode::verticalPanel, PlayerLayoutMode::horizontalStrip, PlayerLayoutMode::grid,
    PlayerLayoutMode::spotlight};

inline constexpr std::array<std::string_view, 4> kPlayerLayoutModeRawValues{"verticalPanel", "horizontalStrip", "grid",
                                                                            "spotlight"};

inline std::string_view rawValue(PlayerLayoutMode mode) {
  return kPlayerLayoutModeRawValues.at(static_cast<int>(mode));
}

// Exactly one of the raw values (case-sensitive, untrimmed); none otherwise.
inline std::optional<PlayerLayoutMode> playerLayoutMode(std::string_view text) {
  for (std::size_t index = 0; index < kPlayerLayoutModeRawValues.size(); ++index)
    if (kPlayerLayoutModeRawValues[index] == text) return static_cast<PlayerLayoutMode>(index);
  return std::nullopt;
}

// "Vertical Panel", "Horizontal Strip", "Grid View", "Spotlight".
std::string_view title(PlayerLayoutMode mode);
// "sidebar.right", "rectangle.split.1x2", "square.grid.2x2", "pip.exit".
std::string_view symbolName(PlayerLayoutMode mode);

// The mode after `mode` in kAllPlayerLayoutModes, the last wrapping to the
// first.
constexpr PlayerLayoutMode next(PlayerLayoutMode mode) {
  return kAllPlayerLayoutModes[(static_cast<std::size_t>(mode) + 1) % kAllPlayerLayoutModes.size()];
}

// A mode is written as its raw value, one JSON string; reading anything but
// one of the four strings is an error.
platform::Json writePlayerLayoutMode(PlayerLayoutMode mode);
platform::JsonResult<PlayerLayoutMode> readPlayerLayoutMode(const platform::Json& value, std::string_view path = {});

}  // namespace qel::app
