// What the statistics panel shows, as lines: the column's children in order,
// each with its text, font, colour and accessibility text, worked out from
// the panel's inputs and the overlay's size without the toolkit. The widget
// (ui/overlays/stats_overlay_view.hpp) lays these lines out and paints them.
//
// Every text here may come from outside (transport labels, statuses): the
// widget draws them as plain text.
//
// Threads: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostic_report.hpp"
#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/srgb_color.hpp"
#include "ui/core/overlays/qel_native_stats_size_preference_key.hpp"
#include "ui/core/overlays/stats_role.hpp"

namespace qel::ui {

// The panel's settable inputs, in the view's order after role and report.
struct StatsOverlayFields {
  std::optional<std::string> timecode;
  std::optional<std::int64_t> viewerCount;
  std::optional<std::string> signalResolution;  // "1920x1080"
  std::optional<std::string> signalFPS;         // "50", without unit
  std::optional<std::string> hdrMode;
  std::optional<std::string> colorPrimaries;
  std::optional<std::string> transferFunction;
  std::optional<std::string> colorMatrix;
  std::optional<std::string> signalRange;
  std::optional<std::string> encodingCodec;
  std::optional<std::int64_t> encodeBitDepth;
  std::optional<std::string> encodeChroma;
  std::optional<std::int64_t> audioChannels;
  std::optional<std::int64_t> audioSampleRate;  // Hz
  std::optional<std::string> audioCodec;
  std::optional<std::string> transportTier;
  std::optional<std::string> pipelineStatus;

  bool operator==(const StatsOverlayFields&) const = default;
};

enum class StatsLineKind { timecode, header, signal, encode, row, footer };

struct StatsLine {
  StatsLineKind kind = StatsLineKind::row;
  std::string label;  // rows only ("Colour", "Send", ...)
  std::string text;   // the line, or a row's value
  KitFont font;
  SrgbColor color;          // of the text or the row's value
  bool alert = false;       // drawn in the error colour ("Loss", "Alerts")
  bool singleLine = false;  // never wrapped: cut at its end
  std::string accessibilityLabel;

  bool operator==(const StatsLine&) const = default;
};

// The row layout: the label in a frame of its own, then the value.
inline constexpr double kStatsRowLabelWidth = 56;
inline constexpr double kStatsRowSpacing = 10;
inline constexpr double kStatsBlockSpacing = 4;  // between the lines of one block
inline constexpr double kStatsLeadingPadding = 16;
inline constexpr double kStatsTopPadding = 38;
inline constexpr double kStatsMaximumWidth = 360;
inline constexpr double kStatsCompactBelowHeight = 600;
// The hard outline drawn around every glyph.
inline constexpr double kStatsOutlineOffset = 0.5;
inline constexpr double kStatsOutlineOpacity = 0.9;

struct StatsPanel {
  bool compact = false;
  double spacing = 8;  // between the column's blocks
  double width = 0;    // of the column
  // The column's children (timecode, signal block, format block,
  // diagnostics block, pipeline row, footer), each a block of lines; blocks
  // that hold no line are left out.
  std::vector<std::vector<StatsLine>> blocks;

  bool operator==(const StatsPanel&) const = default;
};

// The panel for an overlay of `overlayWidth` × `overlayHeight` points.
// `report` is null while there is none.
StatsPanel statsPanel(StatsRole role, const core::DiagnosticReport* report, const StatsOverlayFields& fields,
                      double overlayWidth, double overlayHeight);

// The column's width in an overlay `overlayWidth` wide: min(max(W − 32, 0), 360).
double statsPanelWidth(double overlayWidth);

// The size value the overlay publishes for a column of that width and height.
inline constexpr StatsPanelSize statsPanelExtent(double columnWidth, double columnHeight) {
  return {columnWidth + kStatsLeadingPadding, columnHeight + kStatsTopPadding};
}

// The footer's duration ("01:02:05"): clamped to 0 … 2147483647 s and cut to
// whole seconds, hours not wrapped; none when not finite.
std::optional<std::string> statsDurationText(double seconds);

}  // namespace qel::ui
