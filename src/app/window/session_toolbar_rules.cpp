/*
 * Computes the whole toolbar afresh from one snapshot and the window's view state, keeping nothing
 * between calls. Controls that do not apply stay empty optionals, while Meters, Scopes and Guides
 * are filled in every time. Conferencing enabled and conferencing available are separate tests:
 * the first brings the call controls and Share, the second, together with an editorial room, the
 * frame-notes group.
 */
#include "app/window/session_toolbar_rules.hpp"

#include "app/window/frame_guides_menu.hpp"
#include "app/window/player_content_rules.hpp"

namespace qel::app {

namespace {

std::string onOff(bool on) { return on ? "On" : "Off"; }

// A count of zero is left out: 0 gives "Frame notes", 3 gives "Frame notes (3)".
std::string frameNotesTitle(std::size_t notes) {
  return notes == 0 ? "Frame notes" : "Frame notes (" + std::to_string(notes) + ")";
}

// The order sets the precedence: when a note is selected while a shared frame is held, the
// saved-note text wins.
std::string frameNotesHelp(const PlayerUiState& state) {
  if (state.review.hasSelectedNote()) return "Viewing a saved frame note \u00B7 Show or hide Frame notes";
  if (state.review.isHoldingSharedFrame) return "Room paused on a shared frame \u00B7 Show or hide Frame notes";
  return "Saved frame notes";
}

}  // namespace

SessionToolbarModel sessionToolbar(const PlayerUiState& state, const PlayerContentState& content) {
  SessionToolbarModel model;
  if (state.isConferencingEnabled) {
    // The title names what a press does, while the symbol and the off flag show the present state:
    // a live microphone reads "Mute microphone (M)" with off false.
    model.microphone = state.isMicOn ? ToolbarIconButton{"Mute microphone (M)", "mic", false}
                                     : ToolbarIconButton{"Unmute microphone (M)", "mic.slash", true};
    model.camera = state.isCameraOn ? ToolbarIconButton{"Turn camera off", "video", false}
                                    : ToolbarIconButton{"Turn camera on", "video.slash", true};
  }
  model.meters = {"Meters", state.showAudioMeters,
                  state.showAudioMeters ? "Hide audio meters (A)" : "Show audio meters (A)",
                  onOff(state.showAudioMeters)};
  const bool scopesOn = state.scopes.enabled;
  model.scopes = {"Scopes", scopesOn, scopesOn ? "Hide scopes (W)" : "Show scopes (W)", onOff(scopesOn)};
  if (state.isConferencingEnabled) {
    const bool sharing = state.isScreenSharingLocal;
    model.share = {sharing ? "Stop sharing" : "Share", sharing,
                   sharing ? "Stop sharing your screen" : "Share your screen", std::nullopt};
  }
  // The permission is tested first, so a showDrawing flag still set in the window brings up no
  // button once drawing is not allowed.
  if (drawingAllowed(state)) {
    model.draw = {content.showDrawing ? "Done drawing" : "Draw", content.showDrawing, "Drawing tools", std::nullopt};
  }
  // Either condition selects the button, so an active preset keeps it selected even with
  // showGuides false.
  model.guides = {guidesToolbarTitle(content.reviewGuidePreset),
                  content.showGuides || ui::isActive(content.reviewGuidePreset), "Frame guides", std::nullopt};
  if (isEditorialRoom(state) && state.isConferencingAvailable) {
    if (state.review.hasSelectedNote()) {
      model.returnToSession = {"Return to session", true, "Return to the shared session", std::nullopt};
    }
    // Selection covers the open panel or a review presentation, but the accessible value follows
    // the panel alone: with the panel closed during a presentation, the button is selected and
    // reports "Off".
    model.frameNotes = {frameNotesTitle(state.review.visibleNoteCount),
                        state.showFrameNotes || state.review.presentation.has_value(), frameNotesHelp(state),
                        onOff(state.showFrameNotes)};
  }
  return model;
}

}  // namespace qel::app
