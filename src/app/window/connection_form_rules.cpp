/*
 * Decides from the player's state and the password texts which connection fields are open, when
 * Return connects and when the password field takes the focus.
 */
#include "app/window/connection_form_rules.hpp"

#include "app/window/player_content_rules.hpp"

namespace qel::app {

ConnectionFormLocks connectionFormLocks(const PlayerUiState& state) {
  const bool live = isSessionLive(state);
  // While connecting, a password block already asked for stays on screen but locked; once the
  // session is live it is hidden, even if the challenge is still set.
  return {
      .roomAndCodeEnabled = !live && !state.isConnectingToStream,
      .showsPasswordBlock = state.roomPasswordChallenge.has_value() && !live,
      .passwordEnabled = !state.isConnectingToStream,
  };
}

bool returnConnects(const PlayerUiState& state) { return canConnect(state) && !state.isConnectingToStream; }

bool passwordFocusOnAppearance(const std::string& password) { return password.empty(); }

std::optional<bool> passwordFocusOnErrorChange(const std::optional<std::string>& previous,
                                               const std::optional<std::string>& current) {
  // No answer leaves the focus alone. From none to "wrong" gives true; "wrong" again, or the error
  // going away, gives nothing.
  if (!current || previous == current) return std::nullopt;
  return true;
}

}  // namespace qel::app
