// Where the player keeps its settings, and the service it asks when no
// setting names another. The keys are stored in users' defaults: they never
// change.
#pragma once

#include <cstdint>
#include <string_view>

namespace qel::app {

inline constexpr std::string_view kDefaultAPIBaseURL = "https://api.qel.example";
inline constexpr std::string_view kInstallIDKey = "qel.player.installID";
inline constexpr std::string_view kNdiOutputDataLevelsKey = "player.ndiOutputDataLevels";
inline constexpr std::string_view kViewerColorProfileKey = "player.viewerColorProfile";

}  // namespace qel::app
