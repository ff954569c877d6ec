// The connection form's rules: which fields take input, when the password
// block shows, when Return connects and when the password field takes the
// keyboard focus.
//
// The room key and stream code are locked while the session is live or a
// connection is under way; the password block shows only while the room
// asks for a password and the session is not live, and its field is locked
// while connecting. The typed texts live in the view model and are never
// written to a log here.
#pragma once

#include <optional>
#include <string>

#include "app/window/player_ui_state.hpp"

namespace qel::app {

struct ConnectionFormLocks {
  bool roomAndCodeEnabled = true;
  bool showsPasswordBlock = false;
  bool passwordEnabled = true;
  bool operator==(const ConnectionFormLocks&) const = default;
};
ConnectionFormLocks connectionFormLocks(const PlayerUiState& state);

// Return in the password field: complete and not already connecting.
bool returnConnects(const PlayerUiState& state);

// The password block came into view: the focus goes to an empty field only.
bool passwordFocusOnAppearance(const std::string& password);
// The wrong-password text changed (not on appearance): a new text pulls the
// focus back; a text that went away leaves the focus alone (none).
std::optional<bool> passwordFocusOnErrorChange(const std::optional<std::string>& previous,
                                               const std::optional<std::string>& current);

// Sizes of the form.
inline constexpr int kConnectionFormSpacing = 8;
inline constexpr int kConnectionLabelWidth = 36;
inline constexpr int kConnectionLabelTrailing = 6;
inline constexpr int kConnectionFieldHeight = 26;
inline constexpr int kConnectionFieldPadding = 10;
inline constexpr int kConnectionFieldPixelSize = 11;
inline constexpr int kPasswordBlockIndent = kConnectionLabelWidth + kConnectionLabelTrailing;
inline constexpr int kPasswordBlockSpacing = 4;
inline constexpr int kConnectionErrorMaximumLines = 3;
// What a field holds at most; longer input is cut by the field itself.
inline constexpr int kConnectionFieldMaximumLength = 32767;

}  // namespace qel::app
