// The people side of the main window, without any window toolkit: the
// rail's toolbar group, the order of the participant tiles and the shapes
// of the panels that hold them.
//
// Threads: any (plain values).
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/window/player_content_state.hpp"
#include "app/window/player_ui_state.hpp"
#include "app/window/session_toolbar_rules.hpp"
#include "conference/call/tracked_participant.hpp"

namespace qel::app {

// The rail's group, in order: Comments and People (only while conferencing
// is enabled), Signal, then the settings button (bound to the inspector).
struct RailGroupModel {
  std::optional<ToolbarTextButton> comments;
  std::optional<ToolbarTextButton> people;
  ToolbarTextButton signal;
};

RailGroupModel railGroup(const PlayerUiState& state, const PlayerContentState& content);

// "People 3".
std::string peopleButtonTitle(std::size_t count);
// "Participants 3".
std::string participantStripTitle(std::size_t count);

// Pressing Comments: the chat is toggled; only opening it marks every
// message read.
struct CommentsPress {
  bool showChat = false;
  bool markAllRead = false;
  bool operator==(const CommentsPress&) const = default;
};
CommentsPress commentsPress(const PlayerUiState& state);

// Pinned first, then speaking, then remote before local, then names in
// byte order; equal names by `id`, so two tiles never swap places between
// two evaluations of the same list.
std::vector<conference::TrackedParticipant> participantTiles(std::vector<conference::TrackedParticipant> participants,
                                                             const std::set<std::string>& pinnedIds);

// The pin set after a tile's pin button: the id removed when present, else
// added.
std::set<std::string> togglePinned(std::set<std::string> pinnedIds, const std::string& id);

// The vertical panel: up to this many people as full tiles in one column,
// more as compact tiles in two columns.
inline constexpr std::size_t kVerticalPanelFullTiles = 6;
struct VerticalPanelShape {
  int columns = 1;
  bool compact = false;
  bool operator==(const VerticalPanelShape&) const = default;
};
VerticalPanelShape verticalPanelShape(std::size_t count);

// Panel header and close button.
inline constexpr double kPanelTitlePointSize = 12;
inline constexpr double kPanelTitleOpacity = 0.92;
inline constexpr double kPanelCountOpacity = 0.55;
inline constexpr double kPanelCloseSymbolPointSize = 11;
inline constexpr std::string_view kPanelCloseSymbol = "xmark";
inline constexpr std::string_view kPanelCloseAccessibleName = "Close participants";
inline constexpr double kPanelCloseSeconds = 0.15;
inline constexpr int kPanelHeaderSpacing = 8;
inline constexpr int kPanelHeaderPaddingX = 12;
inline constexpr int kPanelHeaderPaddingY = 8;
inline constexpr int kPanelCloseLeadingPadding = 6;
inline constexpr double kPanelDividerOpacity = 0.08;
inline constexpr double kPanelDividerHeight = 0.5;
inline constexpr int kVerticalPanelPadding = 10;
inline constexpr int kVerticalPanelSpacing = 8;
inline constexpr double kStripTitleOpacity = 0.40;
inline constexpr int kStripEdgePadding = 10;
inline constexpr int kStripSpacing = 8;
inline constexpr int kStripBottomPadding = 8;
inline constexpr int kGridHeaderHeight = 26;
inline constexpr int kGridSpacing = 6;
inline constexpr int kGridPadding = 8;

}  // namespace qel::app
