// Which end of a stream the statistics panel describes. The raw text is what
// the panel's header shows, and the role tests of the panel go by it.
#pragma once

#include <optional>
#include <string_view>

namespace qel::ui {

enum class StatsRole {
  streamer,  // "SENDER": the sending side
  player,    // "RECEIVER": the receiving side, the role the player uses
};

constexpr std::string_view rawValue(StatsRole role) { return role == StatsRole::streamer ? "SENDER" : "RECEIVER"; }

// Exactly "SENDER" or "RECEIVER"; any other text is no role.
constexpr std::optional<StatsRole> statsRoleFromRaw(std::string_view raw) {
  if (raw == rawValue(StatsRole::streamer)) return StatsRole::streamer;
  if (raw == rawValue(StatsRole::player)) return StatsRole::player;
  return std::nullopt;
}

}  // namespace qel::ui
