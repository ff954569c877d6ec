// What the measurement readout shows, worked out without a toolkit: the
// values derived from the feed, the messages, and per tier the lines as
// lists of fixed-width texts. The widget only replays it.
//
// Every length here is in points with the layout's scale already applied.
// Absent measurements give empty texts, never missing lines: a tier's
// height never depends on the data.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/scopes/player_scope_feed.hpp"
#include "app/scopes/player_scope_readout_layout.hpp"
#include "app/scopes/scope_palette.hpp"

namespace qel::app {

enum class ScopeTextColour { labelGreyLight, labelGrey, white };
enum class ScopeTextAlignment { leading, trailing };

ScopeColour scopeTextColour(ScopeTextColour colour);

struct PlayerScopeReadoutItem {
  enum class Width {
    fixed,    // `width`
    natural,  // the text's own width
    fills,    // the rest of the line
  };
  std::string text;
  Width sizing = Width::fixed;
  double width = 0;
  double gapBefore = 0;  // from the item before it on the line
  ScopeTextAlignment alignment = ScopeTextAlignment::leading;
  ScopeTextColour colour = ScopeTextColour::labelGreyLight;
  // What assistive technologies read; the text when it was not set.
  std::string accessibilityLabel;
  bool accessibilityHidden = false;
};

struct PlayerScopeReadoutLine {
  std::vector<PlayerScopeReadoutItem> items;
  double height = 0;
  // One accessibility element for the whole line, read as
  // `accessibilityLabel`; otherwise each item is its own.
  bool merged = false;
  std::string accessibilityLabel;
  bool accessibilityHidden = false;
  // The reset button at the line's leading edge, vertically centred.
  bool resetButton = false;
};

struct PlayerScopeReadoutModel {
  static constexpr const char* resetTitle = "Reset HDR maximums";

  // Derived from the feed.
  std::optional<color::VideoScopeReadout> currentReadout;
  std::optional<color::VideoScopeLight> light;
  bool fullRange = false;
  std::optional<color::VideoScopeReadout> legalReadout;
  std::optional<color::VideoScopeReadout> gamutReadout;
  bool rangeMismatch = false;
  std::string statusMessage;
  std::string rangeMessage;

  // The summary tier's label width A, block width B (units of scale) and
  // warning word W.
  double summaryLabelWidth = 0;
  double summaryBlockWidth = 0;
  std::string summaryWarning;

  double width = 0;
  double height = 0;
  std::vector<PlayerScopeReadoutLine> lines;

  // Only the full tier has room for it, and only while light exists.
  bool showsResetButton() const;

  static PlayerScopeReadoutModel make(const PlayerScopeFeed::Snapshot& feed, const PlayerScopeReadoutLayout& layout,
                                      bool showsGamut);
};

}  // namespace qel::app
