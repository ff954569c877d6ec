// The main window's rules, without any window toolkit: what the stage's
// header says and in which colour, which pieces the stage shows, the room
// the window adds beside the picture, the connection button and what its
// press does, what a connection change or the window's close asks for,
// and the sizes of the participant arrangements and floating scopes.
//
// Each takes the snapshot (and the window's own state where it matters)
// and returns values or the effects to carry out, so the widgets only
// apply them and the rules can be read and tested as tables.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ui/core/overlays/stats_overlay_model.hpp"
#include "app/window/player_content_state.hpp"
#include "app/window/player_ui_state.hpp"
#include "ui/core/kit/srgb_color.hpp"
#include "ui/core/session/plane_geometry.hpp"

namespace qel::app {

struct StageStatus {
  std::string text;
  ui::SrgbColor color;
};

// The first rule that applies wins (failed, waiting, connecting, ...).
StageStatus stageStatus(const PlayerUiState& state);

bool isEditorialRoom(const PlayerUiState& state);
bool isConnected(const PlayerUiState& state);

// Header values.
std::string headerTitle(const PlayerUiState& state);
// Only while connected and the display holds a real timecode.
std::optional<std::string> headerTimecode(const PlayerUiState& state);
// The frame rate with " fps" spaced off the number.
std::optional<std::string> headerTimecodeUnit(const PlayerUiState& state);
bool keepFooterVisible(const PlayerUiState& state, const PlayerContentState& content);
std::string inspectorTitle(const PlayerUiState& state);

// Scopes and people.
bool showsDockedScopes(const PlayerUiState& state);
bool peopleShown(const PlayerUiState& state, bool showParticipants);
inline constexpr double kDockedScopesWidth = 340;
// Extra (width, height) the window keeps beside the picture.
ui::PlaneSize videoAccessorySize(const PlayerUiState& state, bool showParticipants);

// The stage's layers.
double stageAspectRatio(const PlayerUiState& state);
// Never at or below 0.0001, so a guide never divides by nothing.
double guidesAspectRatio(const PlayerUiState& state);
bool showsReviewStillPlaceholder(const PlayerUiState& state);
bool showsPictureNotice(const PlayerUiState& state);
bool statsOverlayOpaque(const PlayerUiState& state, bool showSettings);
// What the statistics overlay shows of the stream: the live timecode while
// the timecode is switched on, the stream's labels as the snapshot has them
// and, while connected, what the decoder found where the description is
// silent (resolution, primaries, codec).
ui::StatsOverlayFields statsOverlayFields(const PlayerUiState& state, platform::ContinuousClock::time_point now);
bool showsMetersOverlay(const PlayerUiState& state, bool showSettings);
bool metersOverlayLeading(const PlayerUiState& state, bool showParticipants);
bool mayDraw(const PlayerUiState& state, bool showDrawing);
// Drawing stops once this turns false.
bool drawingAllowed(const PlayerUiState& state);

// The connection button.
bool isSessionLive(const PlayerUiState& state);
// Key and code trimmed; the password untrimmed and asked only with a
// challenge.
bool canConnect(const PlayerUiState& state);
enum class ConnectAction { disconnect, connect, openConnectionForm };
struct ConnectionButton {
  std::string title;
  std::string help;
};
ConnectionButton connectionButton(const PlayerUiState& state);
ConnectAction connectAction(const PlayerUiState& state);

// What the window does on a connection change and on its close.
struct ConnectionChangeEffects {
  bool openConnectionInspector = false;
  // Ends this window's pop-out without remembering it.
  bool endPopOut = false;
  bool operator==(const ConnectionChangeEffects&) const = default;
};
ConnectionChangeEffects connectionChangeEffects(const PlayerUiState& state, const platform::Uuid& owner);
struct WindowCloseEffects {
  // Ends this window's pop-out, remembered for the next start.
  bool endPopOut = false;
  // Only an attempt under way: the program's ending disconnects the rest.
  bool disconnect = false;
  bool operator==(const WindowCloseEffects&) const = default;
};
WindowCloseEffects windowCloseEffects(const PlayerUiState& state, const platform::Uuid& owner);
bool ownsPopOut(const PlayerUiState& state, const platform::Uuid& owner);
bool canPopOutScopes(const PlayerUiState& state);

// Participant arrangements, for n tiles.
struct ColumnShape {
  double width = 0;
  bool compact = false;
  bool operator==(const ColumnShape&) const = default;
};
ColumnShape participantColumnShape(std::size_t n);
struct StripShape {
  double tileWidth = 0;
  double height = 0;
  bool operator==(const StripShape&) const = default;
};
StripShape participantStripShape(std::size_t n);
struct GridShape {
  int columns = 0;
  double tileWidth = 0;
  bool operator==(const GridShape&) const = default;
};
GridShape participantGridShape(std::size_t n);
struct SpotlightShape {
  std::size_t tiles = 0;
  int columns = 0;
  bool operator==(const SpotlightShape&) const = default;
};
SpotlightShape spotlightShape(std::size_t n);
inline constexpr double kSpotlightColumnWidth = 120;
inline constexpr double kArrangementSpacing = 4;
inline constexpr double kArrangementLineWidth = 0.5;
inline constexpr double kArrangementOutlineOpacity = 0.12;
inline constexpr double kSpotlightPadding = 6;
inline constexpr double kSpotlightEdgeInset = 16;
inline constexpr double kSpotlightGapBelow = 8;
// The spotlight's box in `stage`: its columns of 120-wide tiles at the
// tiles' 16:9 with 4 between them and 6 around, at the bottom trailing
// corner, 16 in from the trailing edge and 16 + 8 up from the bottom; cut
// at the top (a short stage scrolls its tiles).
ui::PlaneRect spotlightOverlayFrame(std::size_t n, ui::PlaneSize stage);

// The floating scopes' bounds: the picture's aspect-fit rectangle in
// `stage`, inset by 8; none when the picture is 16 or less either way (or
// has no place at all).
std::optional<ui::PlaneRect> floatingScopeBounds(double aspectRatio, ui::PlaneSize stage);
bool showsFloatingScopes(const PlayerUiState& state);

}  // namespace qel::app
