/*
 * Decides whether a snapshot's timecode is still live, and prints a one-line summary of a
 * snapshot. The summary covers a chosen subset of the fields, and PrintTo forwards to the stream
 * operator so that both give the same text. Any secret added to the summary has to pass through
 * masked, because the other texts, the stream code among them, are printed in full.
 */
#include "app/window/player_ui_state.hpp"

#include <ostream>


namespace qel::app {

namespace {

// A secret is shown as present or absent, never by its text or length.
const char* masked(const std::string& secret) { return secret.empty() ? "\"\"" : "<hidden>"; }

// The quotes keep a present but empty string, printed as "", distinct from the bare word none.
template <class T>
void printOptional(std::ostream& stream, const std::optional<T>& value) {
  if (value) {
    stream << '"' << *value << '"';
  } else {
    stream << "none";
  }
}

}  // namespace

// The expiry instant itself already counts as expired: with an expiry at 10 s, a now of 9.9 s
// gives the text and 10 s gives none.
std::optional<std::string> PlayerUiState::liveTimecodeText(platform::ContinuousClock::time_point now) const {
  if (!timecodeExpiry || now >= *timecodeExpiry) return std::nullopt;
  return currentTimecodeDisplay;
}

std::ostream& operator<<(std::ostream& stream, const PlayerUiState& state) {
  stream << "PlayerUiState #" << state.number << " {roomKey: " << masked(state.roomKey.text) << " (edit "
         << state.roomKey.edit << "), streamCode: \"" << state.streamCode.text << "\" (edit " << state.streamCode.edit
         << "), roomPassword: " << masked(state.roomPassword.text) << " (edit " << state.roomPassword.edit
         << "), connectionState: " << state.connectionState.description()
         << ", isPlaying: " << (state.isPlaying ? "true" : "false") << ", errorMessage: ";
  printOptional(stream, state.errorMessage);
  stream << ", roomPasswordErrorText: ";
  printOptional(stream, state.roomPasswordErrorText);
  stream << ", timecode: \"" << state.currentTimecodeDisplay << "\", ndiOutputName: \"" << state.ndiOutputName.text
         << "\", scopes: " << (state.scopes.enabled ? "on" : "off") << (state.scopes.popOutOwner ? " popped out" : "")
         << ", participants: " << state.participants.size() << "}";
  return stream;
}

void PrintTo(const PlayerUiState& state, std::ostream* stream) { *stream << state; }

}  // namespace qel::app
