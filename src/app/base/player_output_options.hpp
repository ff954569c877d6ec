// The output choices of the window: where a look-up table applies, the
// colour of the external outputs and the data levels of the NDI output.
// Each raw value is the label the window shows (and, for the NDI levels,
// the text stored under "player.ndiOutputDataLevels"). A value is built from
// a raw value by exact, case-sensitive match; any other text builds nothing.
//
// Thread note: plain values, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace qel::app {

enum class PlayerLUTScope : std::uint8_t { previewOnly, previewAndOutput };
enum class PlayerOutputColorTarget : std::uint8_t { matchSource, rec709SDR, rec2020PQ, rec2020HLG };
enum class PlayerOutputDataLevels : std::uint8_t { automatic, video, full };

inline constexpr std::array<PlayerLUTScope, 2> kAllPlayerLUTScopes{PlayerLUTScope::previewOnly,
                                                                   PlayerLUTScope::previewAndOutput};
inline constexpr std::array<PlayerOutputColorTarget, 4> kAllPlayerOutputColorTargets{
    PlayerOutputColorTarget::matchSource, PlayerOutputColorTarget::rec709SDR, PlayerOutputColorTarget::rec2020PQ,
    PlayerOutputColorTarget::rec2020HLG};
inline constexpr std::array<PlayerOutputDataLevels, 3> kAllPlayerOutputDataLevels{
    PlayerOutputDataLevels::automatic, PlayerOutputDataLevels::video, PlayerOutputDataLevels::full};

std::string_view rawValue(PlayerLUTScope scope);
std::string_view rawValue(PlayerOutputColorTarget target);
std::string_view rawValue(PlayerOutputDataLevels levels);

std::optional<PlayerLUTScope> playerLUTScope(std::string_view rawValue);
std::optional<PlayerOutputColorTarget> playerOutputColorTarget(std::string_view rawValue);
std::optional<PlayerOutputDataLevels> playerOutputDataLevels(std::string_view rawValue);

}  // namespace qel::app

// Hashing goes through the raw value, as equality does.
template <>
struct std::hash<qel::app::PlayerLUTScope> {
  std::size_t operator()(qel::app::PlayerLUTScope value) const noexcept {
    return std::hash<std::string_view>{}(qel::app::rawValue(value));
  }
};
template <>
struct std::hash<qel::app::PlayerOutputColorTarget> {
  std::size_t operator()(qel::app::PlayerOutputColorTarget value) const noexcept {
    return std::hash<std::string_view>{}(qel::app::rawValue(value));
  }
};
template <>
struct std::hash<qel::app::PlayerOutputDataLevels> {
  std::size_t operator()(qel::app::PlayerOutputDataLevels value) const noexcept {
    return std::hash<std::string_view>{}(qel::app::rawValue(value));
  }
};
