/*
 * Works out what the main window shows and what its connection button, a connection change or its
 * closing should lead to, all from a read-only snapshot. Small predicates such as isConnected and
 * isSessionLive feed the larger rules, so changing one shifts several results together. Where
 * several conditions can hold at once, the order of the tests decides the outcome. The geometry
 * functions turn participant counts into tile and panel sizes, which videoAccessorySize and
 * spotlightOverlayFrame build on. No state is kept between calls.
 */
#include "app/window/player_content_rules.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "conference/review/session_review_video_geometry.hpp"
#include "core/whitespace_trim.hpp"
#include "ui/core/overlays/participant_tile_model.hpp"
#include "ui/core/kit/qel_colors.hpp"

namespace qel::app {

namespace {

using Kind = core::ConnectionState::Kind;

Kind kindOf(const PlayerUiState& state) { return state.connectionState.kind(); }

bool blank(const ui::EditedText& field) { return core::trimmingWhitespaceAndNewlines(field.text).empty(); }

// The stream's frame-rate label carries its unit ("59.94fps"); the
// statistics overlay writes its own " fps" after the number.
std::optional<std::string> frameRateNumber(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  std::string_view text = *label;
  // The suffix is optional and the trim comes after its removal, so "59.94fps", "59.94 fps" and
  // "59.94" all give "59.94". A label of just "fps" gives no value.
  if (text.ends_with("fps")) text.remove_suffix(3);
  const std::string_view number = core::trimmingWhitespaceAndNewlines(text);
  if (number.empty()) return std::nullopt;
  return std::string(number);
}

// Floating scopes need this much picture either way.
constexpr double kFloatingScopesMinimum = 16;
constexpr double kFloatingScopesInset = 8;
constexpr double kLeastGuidesAspect = 0.0001;

}  // namespace

bool isEditorialRoom(const PlayerUiState& state) { return state.roomType == core::SessionType::editorial; }
bool isConnected(const PlayerUiState& state) { return kindOf(state) == Kind::connected; }

StageStatus stageStatus(const PlayerUiState& state) {
  namespace colors = ui::QELColors;
  // Failure is tested before the waiting and connecting flags, so it shows even while one of them
  // is still set. The other kinds are tested after those flags and give way to them.
  switch (kindOf(state)) {
    case Kind::failed: return {"Connection failed", colors::statusError()};
    default: break;
  }
  if (state.waitingForStreamerRoom) return {"Waiting", colors::statusIdle()};
  if (state.isConnectingToStream) return {"Connecting", colors::statusIdle()};
  switch (kindOf(state)) {
    case Kind::reconnecting:
      return {"Reconnecting (" + std::to_string(state.connectionState.attempt()) + ")", colors::statusIdle()};
    case Kind::disconnected: return {"Disconnected", colors::statusIdle()};
    case Kind::connecting: return {"Connecting", colors::statusIdle()};
    default: break;
  }
  // Reached only when the kind is none of those handled above. An undecodable stream outranks the
  // held frames, and both kinds of held frame outrank "Live", so a playing stream does not hide
  // that a still is being shown.
  if (state.undecodableStreamMessage) return {"Picture unavailable", colors::statusError()};
  if (state.review.hasSelectedNote()) return {"Saved frame \u00B7 Only you", colors::statusIdle()};
  if (state.review.isHoldingSharedFrame) return {"Shared frame", colors::statusIdle()};
  if (state.isPlaying) return {"Live", colors::statusLive()};
  return {"Connected", colors::statusIdle()};
}

std::string headerTitle(const PlayerUiState& state) {
  // Empty while the room type is unknown, rather than falling back to "Colour".
  if (!state.roomType) return {};
  return *state.roomType == core::SessionType::editorial ? "Editorial" : "Colour";
}

std::optional<std::string> headerTimecode(const PlayerUiState& state) {
  if (!isConnected(state) || state.currentTimecodeDisplay == kTimecodePlaceholder) return std::nullopt;
  return state.currentTimecodeDisplay;
}

std::optional<std::string> headerTimecodeUnit(const PlayerUiState& state) {
  if (!state.streamFPS) return std::nullopt;
  std::string unit;
  const std::string& text = *state.streamFPS;
  for (std::size_t at = 0; at < text.size();) {
    // Near the end compare uses just the characters that are left, so the last one or two fail to
    // match and are copied as they are. "59.94fps" becomes "59.94 fps".
    if (text.compare(at, 3, "fps") == 0) {
      unit += " fps";
      at += 3;
    } else {
      unit += text[at++];
    }
  }
  return unit;
}

bool keepFooterVisible(const PlayerUiState& state, const PlayerContentState& content) {
  return state.waitingForStreamerRoom.has_value() || state.showFrameNotes || content.showGuides;
}

std::string inspectorTitle(const PlayerUiState& state) { return state.showFrameNotes ? "Frame notes" : "Session"; }

bool showsDockedScopes(const PlayerUiState& state) {
  // Any owner hides the docked scopes; whether it is this window is not asked here, unlike in
  // ownsPopOut.
  return state.scopes.enabled && !state.scopes.popOutOwner && !state.scopes.dockedSlotIndices.empty();
}

bool peopleShown(const PlayerUiState& state, bool showParticipants) {
  return showParticipants && isEditorialRoom(state) && !state.participants.empty();
}

ui::PlaneSize videoAccessorySize(const PlayerUiState& state, bool showParticipants) {
  // Docked scopes take their width whether or not people are shown, and the vertical panel adds to
  // it: with 7 people shown the width is 340 + 384 = 724.
  ui::PlaneSize size{showsDockedScopes(state) ? kDockedScopesWidth : 0, 0};
  if (!peopleShown(state, showParticipants)) return size;
  const std::size_t n = state.participants.size();
  switch (state.layoutMode) {
    case PlayerLayoutMode::verticalPanel: size.width += participantColumnShape(n).width; break;
    case PlayerLayoutMode::horizontalStrip: size.height = participantStripShape(n).height; break;
    // These two modes reserve no extra room, so the size keeps just the scopes' width.
    case PlayerLayoutMode::grid:
    case PlayerLayoutMode::spotlight: break;
  }
  return size;
}

double stageAspectRatio(const PlayerUiState& state) {
  const auto quotient = [](std::int64_t width, std::int64_t height) -> std::optional<double> {
    // Rejecting sizes of zero or less prevents a division by zero and lets the caller fall
    // through: from the still to the presented frame, then to the live picture's ratio. The casts
    // keep the fraction, since 1920 / 1080 in integers would be 1.
    if (width <= 0 || height <= 0) return std::nullopt;
    return static_cast<double>(width) / static_cast<double>(height);
  };
  if (const auto& still = state.review.presentedStill) {
    if (const auto ratio = quotient(still->width, still->height)) return *ratio;
  }
  if (const auto& frame = state.review.presentation) {
    if (const auto ratio = quotient(frame->width, frame->height)) return *ratio;
  }
  return state.videoAspectRatio;
}

double guidesAspectRatio(const PlayerUiState& state) {
  const double ratio = stageAspectRatio(state);
  // NaN compares false: it takes the least ratio too.
  return ratio > kLeastGuidesAspect ? ratio : kLeastGuidesAspect;
}

bool showsReviewStillPlaceholder(const PlayerUiState& state) {
  // A presented frame hides the live picture from the start, until its
  // verified still arrives (or for good, when it never does).
  return isEditorialRoom(state) && state.review.presentation.has_value() && !state.review.presentedStill.has_value();
}

bool showsPictureNotice(const PlayerUiState& state) {
  return isConnected(state) && !state.isPlaying && !state.review.isPresentingStill;
}

bool statsOverlayOpaque(const PlayerUiState& state, bool showSettings) {
  return state.showDiagnostics && !showSettings;
}

ui::StatsOverlayFields statsOverlayFields(const PlayerUiState& state, platform::ContinuousClock::time_point now) {
  ui::StatsOverlayFields fields;
  if (state.showTimecode) fields.timecode = state.liveTimecodeText(now);
  fields.signalResolution = state.streamResolution;
  fields.signalFPS = frameRateNumber(state.streamFPS);
  fields.hdrMode = state.streamHDRMode;
  fields.colorPrimaries = state.streamColorPrimaries;
  fields.transferFunction = state.streamTransferFunction;
  fields.colorMatrix = state.streamColorMatrix;
  fields.signalRange = state.streamSignalRange;
  fields.encodingCodec = state.streamCodecName;
  fields.encodeBitDepth = state.streamBitDepth;
  fields.encodeChroma = state.streamChroma;
  fields.audioChannels = state.streamAudioChannels;
  fields.audioSampleRate = state.streamAudioSampleRate;
  fields.audioCodec = state.streamAudioCodecName;
  fields.transportTier = state.transportTierLabel;
  // Has to follow the assignments above, because each fallback fills a field only if it is still
  // empty. Outside a connection the decoder's values are not used and missing labels stay empty.
  if (isConnected(state)) {
    const PlayerPlaybackDiagnostics& decoded = state.playbackStats;
    if (!fields.signalResolution) fields.signalResolution = decoded.resolutionText();
    if (!fields.colorPrimaries) fields.colorPrimaries = decoded.primariesText();
    if (!fields.encodingCodec) fields.encodingCodec = decoded.codecText();
  }
  return fields;
}

bool showsMetersOverlay(const PlayerUiState& state, bool showSettings) {
  return state.showAudioMeters && !showSettings;
}

bool metersOverlayLeading(const PlayerUiState& state, bool showParticipants) {
  // The spotlight counts only while participants are shown; its tiles then take the bottom
  // trailing corner, as spotlightOverlayFrame places them.
  return state.showChat || (showParticipants && state.layoutMode == PlayerLayoutMode::spotlight);
}

bool drawingAllowed(const PlayerUiState& state) {
  return state.isShowingLiveProgramme && state.canPublishEditorialData;
}

bool mayDraw(const PlayerUiState& state, bool showDrawing) { return showDrawing && drawingAllowed(state); }

// Playback alone is enough, so a stream that still plays while reconnecting keeps the "Leave"
// button.
bool isSessionLive(const PlayerUiState& state) { return isConnected(state) || state.isPlaying; }

bool canConnect(const PlayerUiState& state) {
  if (blank(state.roomKey) || blank(state.streamCode)) return false;
  return !state.roomPasswordChallenge || !state.roomPassword.text.empty();
}

ConnectionButton connectionButton(const PlayerUiState& state) {
  // Tested before the live check, so a state that is both connecting and playing reads "Cancel".
  // In connectAction the two share one branch, as both lead to a disconnect; keep the conditions
  // in step so that the label matches the press.
  if (state.isConnectingToStream) return {"Cancel", "Cancel connection"};
  if (isSessionLive(state)) return {"Leave", "Leave the session"};
  return {"Connect", "Connect to the room"};
}

ConnectAction connectAction(const PlayerUiState& state) {
  if (isSessionLive(state) || state.isConnectingToStream) return ConnectAction::disconnect;
  return canConnect(state) ? ConnectAction::connect : ConnectAction::openConnectionForm;
}

// With no owner the comparison is false for every id, so a window never claims a pop-out that does
// not exist.
bool ownsPopOut(const PlayerUiState& state, const platform::Uuid& owner) { return state.scopes.popOutOwner == owner; }

bool canPopOutScopes(const PlayerUiState& state) { return state.scopes.enabled && !state.scopes.popOutOwner; }

ConnectionChangeEffects connectionChangeEffects(const PlayerUiState& state, const platform::Uuid& owner) {
  const Kind kind = kindOf(state);
  // Reconnecting does not count as ended, so the pop-out survives a dropped connection that is
  // being retried. A failure opens the inspector in any case, a disconnection only while a
  // password challenge is pending.
  const bool ended = kind == Kind::failed || kind == Kind::disconnected;
  return {
      .openConnectionInspector =
          kind == Kind::failed || (kind == Kind::disconnected && state.roomPasswordChallenge.has_value()),
      .endPopOut = ended && ownsPopOut(state, owner),
  };
}

WindowCloseEffects windowCloseEffects(const PlayerUiState& state, const platform::Uuid& owner) {
  return {.endPopOut = ownsPopOut(state, owner), .disconnect = state.isConnectingToStream};
}

ColumnShape participantColumnShape(std::size_t n) {
  // The limit equals kVerticalPanelFullTiles, at which verticalPanelShape changes to compact
  // tiles. Change both together, or the column's width and its tiles disagree.
  if (n <= 6) return {320, false};
  return {n <= 12 ? 384.0 : 500.0, true};
}

StripShape participantStripShape(std::size_t n) {
  // The height also becomes the extra window height in videoAccessorySize: 5 people reserve 156, 6
  // reserve 128.
  if (n <= 5) return {200, 156};
  if (n <= 10) return {160, 128};
  return {128, 108};
}

GridShape participantGridShape(std::size_t n) {
  if (n <= 4) return {2, 180};
  if (n <= 9) return {3, 140};
  return {4, 110};
}

SpotlightShape spotlightShape(std::size_t n) {
  const std::size_t tiles = std::min<std::size_t>(n, 9);
  // Two to four tiles use 2 columns, five to nine use 3. Zero tiles also give 2, so the column
  // count is never 0 and spotlightOverlayFrame can divide by it.
  const int columns = tiles == 1 ? 1 : (tiles > 4 ? 3 : 2);
  return {tiles, columns};
}

ui::PlaneRect spotlightOverlayFrame(std::size_t n, ui::PlaneSize stage) {
  const SpotlightShape shape = spotlightShape(n);
  const auto columnCount = static_cast<std::size_t>(shape.columns);
  const auto columns = static_cast<double>(columnCount);
  // Integer division rounded up: 5 tiles in 3 columns give (5 + 2) / 3 = 2 rows.
  const auto rows = static_cast<double>((shape.tiles + columnCount - 1) / columnCount);
  const double tileHeight = std::round(kSpotlightColumnWidth / ui::kParticipantTileAspect);
  // Three columns come to 3 * 120 + 2 * 4 + 2 * 6 = 380.
  const double width = columns * kSpotlightColumnWidth + std::max(columns - 1, 0.0) * kArrangementSpacing +
                       2 * kSpotlightPadding;
  const double wanted = rows * tileHeight + std::max(rows - 1, 0.0) * kArrangementSpacing + 2 * kSpotlightPadding;
  const double bottom = kSpotlightEdgeInset + kSpotlightGapBelow;
  // A stage 100 high leaves 100 - 24 - 16 = 60, which caps the box when its rows want more. A
  // stage too short for the insets gives 0 instead of a negative height. The padding keeps wanted
  // above 0, as clamp needs its bounds in order.
  const double height = std::clamp(stage.height - bottom - kSpotlightEdgeInset, 0.0, wanted);
  return {stage.width - kSpotlightEdgeInset - width, stage.height - bottom - height, width, height};
}

std::optional<ui::PlaneRect> floatingScopeBounds(double aspectRatio, ui::PlaneSize stage) {
  const auto video = conference::SessionReviewVideoGeometry::videoRect({stage.width, stage.height}, aspectRatio);
  // Written as negated comparisons so that NaN sizes are refused too. The minimum is twice the
  // inset, so what passes keeps a positive size: a width of 17 leaves 1. Raising the inset means
  // raising the minimum.
  if (!(video.width > kFloatingScopesMinimum) || !(video.height > kFloatingScopesMinimum)) return std::nullopt;
  return ui::PlaneRect{video.x + kFloatingScopesInset, video.y + kFloatingScopesInset,
                       video.width - 2 * kFloatingScopesInset, video.height - 2 * kFloatingScopesInset};
}

bool showsFloatingScopes(const PlayerUiState& state) {
  // Docked and floating slots are checked separately, so both kinds can show at once; a pop-out
  // hides both.
  return state.scopes.enabled && !state.scopes.popOutOwner && !state.scopes.floatingSlotIndices.empty();
}

}  // namespace qel::app
