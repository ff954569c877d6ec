// The header's status text: "Failed: " and the start of the failure's
// message while failed, else the stage's status.
#pragma once

#include <string>

#include "app/window/player_ui_state.hpp"

namespace qel::app {

// At most this many user-perceived characters of a failure's message.
inline constexpr int kFailureMessageCharacters = 20;

std::string connectionStatusText(const PlayerUiState& state);

// The first `count` grapheme clusters of UTF-8 `text`: never a cut inside a
// character or between a letter and its marks. Bytes that are not UTF-8
// come back as replacement characters.
std::string leadingGraphemes(const std::string& text, int count);

}  // namespace qel::app
