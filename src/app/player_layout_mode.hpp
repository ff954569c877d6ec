// How the call's tiles are laid out around the programme.
//
// Thread note: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::app {

enum class PlayerLayoutMode : std::uint8_t { verticalPanel, horizontalStrip, grid, spotlight };

inline constexpr std::array<std::string_view, 4> kPlayerLayoutModeRawValues{"verticalPanel", "horizontalStrip", "grid",
                                                                            "spotlight"};

inline std::string_view rawValue(PlayerLayoutMode mode) {
  return kPlayerLayoutModeRawValues.at(static_cast<int>(mode));
}

inline std::optional<PlayerLayoutMode> playerLayoutMode(std::string_view text) {
  for (std::size_t index = 0; index < kPlayerLayoutModeRawValues.size(); ++index)
    if (kPlayerLayoutModeRawValues[index] == text) return static_cast<PlayerLayoutMode>(index);
  return std::nullopt;
}

}  // namespace qel::app
