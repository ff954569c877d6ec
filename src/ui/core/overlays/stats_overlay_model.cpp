/*
 * Builds the statistics panel as a list of blocks of ready-formatted lines, from an optional
 * report and optional fields. statsPanel settles the compact form and width first, then appends
 * blocks from top to bottom, with the helpers above it supplying their lines. Timecode, signal,
 * format and footer can appear without a report, while the diagnostics block needs one. Missing
 * values drop their part of the text, and mostly their row, instead of showing a placeholder.
 */
#include "ui/core/overlays/stats_overlay_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/overlays/overlay_text.hpp"

namespace qel::ui {

namespace {

constexpr KitFont kColumnFont = monospacedFont(11, FontWeight::medium);
constexpr KitFont kHeaderFont = monospacedFont(10, FontWeight::semibold);
constexpr KitFont kFooterFont = monospacedFont(10, FontWeight::medium);
constexpr SrgbColor kLabelColor = srgbWhite(0.7);
constexpr SrgbColor kValueColor = srgbWhite(0.9);
constexpr SrgbColor kEncodeColor = srgbWhite(0.85);

StatsLine textLine(StatsLineKind kind, std::string text, KitFont font, SrgbColor color) {
  StatsLine line;
  line.kind = kind;
  // Copied before the text is moved from on the next line.
  line.accessibilityLabel = text;
  line.text = std::move(text);
  line.font = font;
  line.color = color;
  return line;
}

StatsLine row(std::string label, std::string value, bool alert = false) {
  StatsLine line;
  line.kind = StatsLineKind::row;
  // A row is read as one element: its label, then its value.
  line.accessibilityLabel = value.empty() ? label : label + ", " + value;
  // The label and value may be moved only now, as the accessibility label above is built from
  // both.
  line.label = std::move(label);
  line.text = std::move(value);
  line.font = kColumnFont;
  line.color = alert ? QELColors::statusError() : kValueColor;
  line.alert = alert;
  return line;
}

std::string headerText(StatsRole role, const core::DiagnosticReport* report, const StatsOverlayFields& f) {
  // Without a report, a known signal resolution means there is still a local picture to describe,
  // so the header does not say offline.
  if (!report) return f.signalResolution ? "SIGNAL PREVIEW" : "OFFLINE";
  const std::string tier = f.transportTier ? *f.transportTier : "Connected";
  // The upper-casing covers role and tier together; the separator's non-ASCII bytes pass through
  // unchanged.
  return asciiUppercased(std::string(rawValue(role)) + std::string(kOverlaySeparator) + tier);
}

// Needs signalResolution to be set, which signalBlock checks before calling. "1920x1080" with a
// rate of 60 becomes "1920×1080 · 60 fps".
std::string signalText(const StatsOverlayFields& f) {
  std::string text;
  for (char c : *f.signalResolution) {
    if (c == 'x')
      text += "\u00D7";
    else
      text += c;
  }
  if (f.signalFPS) text += fmt::format("{}{} fps", kOverlaySeparator, *f.signalFPS);
  return text;
}

// The text argument is built even when it is then dropped, so callers pass value_or(0) rather than
// dereference an optional that may be empty.
std::optional<std::string> presentIf(bool present, std::string text) {
  return present ? std::optional(std::move(text)) : std::nullopt;
}

std::vector<StatsLine> signalBlock(StatsRole role, const core::DiagnosticReport* report, const StatsOverlayFields& f,
                                   bool compact) {
  std::vector<StatsLine> block;
  block.push_back(textLine(StatsLineKind::header, headerText(role, report, f), kHeaderFont, kLabelColor));
  if (f.signalResolution)
    block.push_back(textLine(StatsLineKind::signal, signalText(f),
                             monospacedFont(compact ? 13 : 15, FontWeight::medium), srgbWhite(1)));
  // A depth of 0 is treated like a missing one, so "0-bit" is never shown.
  const bool hasDepth = f.encodeBitDepth && *f.encodeBitDepth >= 1;
  // This line is added even if all three items are missing, in which case its text is empty.
  block.push_back(textLine(
      StatsLineKind::encode,
      joinOverlayItems(
          {f.encodingCodec, presentIf(hasDepth, fmt::format("{}-bit", f.encodeBitDepth.value_or(0))), f.encodeChroma}),
      kColumnFont, kEncodeColor));
  return block;
}

std::vector<StatsLine> formatBlock(const StatsOverlayFields& f) {
  std::vector<StatsLine> block;
  std::string colour = joinOverlayItems({f.colorPrimaries, f.transferFunction, f.colorMatrix, f.signalRange});
  if (!colour.empty()) block.push_back(row("Colour", std::move(colour)));
  if (f.hdrMode) block.push_back(row("HDR", *f.hdrMode));
  // The channel count decides whether the row exists: a codec or sample rate alone adds nothing.
  if (f.audioChannels && *f.audioChannels > 0) {
    const bool hasRate = f.audioSampleRate && *f.audioSampleRate >= 1;
    std::optional<std::string> codec;
    if (f.audioCodec) codec = asciiUppercased(*f.audioCodec);
    // With codec "opus", 2 channels and 48000 Hz this reads "OPUS · 2 ch · 48 kHz". The g format
    // drops trailing zeros but keeps 44.1.
    block.push_back(row(
        "Audio", joinOverlayItems(
                     {codec, fmt::format("{} ch", *f.audioChannels),
                      presentIf(hasRate, fmt::format("{:g} kHz",
                                                     static_cast<double>(f.audioSampleRate.value_or(0)) / 1000.0))})));
  }
  return block;
}

// The first row is common to both roles; after the loss row the streamer gets sending figures and
// any other role gets playback figures. Rows tested against zero disappear when there is nothing
// to report.
std::vector<StatsLine> diagnosticsBlock(StatsRole role, const core::DiagnosticReport& r) {
  std::vector<StatsLine> block;
  const bool streamer = role == StatsRole::streamer;
  std::string rate = megabitsText(r.currentBitrateKbps) + " Mb/s";
  if (r.rttMs != 0) rate += fmt::format("{}{} ms RTT", kOverlaySeparator, r.rttMs);
  block.push_back(row(streamer ? "Send" : "Receive", std::move(rate)));
  // The field holds hundredths of a percent: 125 shows as "1.25%". Any loss at all marks the row
  // as an alert.
  if (r.packetLossPct != 0) block.push_back(row("Loss", fmt::format("{:.2f}%", r.packetLossPct / 100.0), true));
  if (streamer) {
    // One non-zero rate is enough, so a target is shown even while the encoded rate is still 0.
    if (r.encoderTargetBitrateKbps != 0 || r.encodedVideoBitrateKbps != 0)
      block.push_back(row("Encode", megabitsText(r.encodedVideoBitrateKbps) + " Mb/s \u00B7 target " +
                                        megabitsText(r.encoderTargetBitrateKbps)));
    if (r.videoProtectionBitrateKbps != 0 || r.videoRetransmitBitrateKbps != 0)
      block.push_back(row("Recovery", megabitsText(r.videoProtectionBitrateKbps) + " protection \u00B7 " +
                                          megabitsText(r.videoRetransmitBitrateKbps) + " RTX Mb/s"));
    // Also in hundredths of a percent: 850 shows as "8.5%".
    if (r.wireOverheadPct != 0) block.push_back(row("Overhead", fmt::format("{:.1f}%", r.wireOverheadPct / 100.0)));
    // Only the frame count decides on the row; 120 frames over 2000 ms read "2.0 s · 120 frames".
    if (r.keyframeIntervalFrames != 0)
      block.push_back(
          row("GOP", fmt::format("{:.1f} s \u00B7 {} frames", r.gopDurationMs / 1000.0, r.keyframeIntervalFrames)));
  } else {
    // Shown at zero too, unlike the alerts below.
    block.push_back(row("Frames", fmt::format("{} rendered \u00B7 {} decoded", r.framesRendered, r.framesDecoded)));
    // The row needs at least one non-zero count, and presentIf leaves the other out, so no "0 late
    // frames" appears beside real decode errors.
    if (r.decodeErrors != 0 || r.lateFrames != 0)
      block.push_back(
          row("Alerts",
              joinOverlayItems({presentIf(r.decodeErrors != 0, fmt::format("{} decode errors", r.decodeErrors)),
                                presentIf(r.lateFrames != 0, fmt::format("{} late frames", r.lateFrames))}),
              true));
  }
  return block;
}

// Either part may be missing; with neither the result is empty and statsPanel adds no footer
// block.
std::string footerText(const core::DiagnosticReport* report, const StatsOverlayFields& f) {
  std::optional<std::string> duration;
  if (report) duration = statsDurationText(report->sessionDurationSeconds);
  std::optional<std::string> viewers;
  if (f.viewerCount && *f.viewerCount > 0)
    viewers = fmt::format("{} {}", *f.viewerCount, *f.viewerCount == 1 ? "viewer" : "viewers");
  return joinOverlayItems({duration, viewers});
}

}  // namespace

double statsPanelWidth(double overlayWidth) {
  // NaN would pass through both max and min below, since every comparison with it is false.
  if (std::isnan(overlayWidth)) return 0;
  // The lower bound stops an overlay narrower than its two paddings from giving a negative width.
  return std::min(std::max(overlayWidth - 2 * kStatsLeadingPadding, 0.0), kStatsMaximumWidth);
}

std::optional<std::string> statsDurationText(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  // Clamped before the cast, because converting a double outside the integer's range is undefined.
  // Negative durations become 0 and fractions are cut off.
  const auto whole = static_cast<std::int64_t>(std::clamp(seconds, 0.0, 2147483647.0));
  // 3725.9 seconds gives "01:02:05". Hours are not wrapped into days and simply grow past two
  // digits.
  return fmt::format("{:02d}:{:02d}:{:02d}", whole / 3600, whole / 60 % 60, whole % 60);
}

StatsPanel statsPanel(StatsRole role, const core::DiagnosticReport* report, const StatsOverlayFields& f,
                      double overlayWidth, double overlayHeight) {
  StatsPanel panel;
  // Decided before any block is built, because the timecode and signal fonts depend on it.
  panel.compact = overlayHeight < kStatsCompactBelowHeight;
  panel.spacing = panel.compact ? 5 : 8;
  panel.width = statsPanelWidth(overlayWidth);

  if (f.timecode)
    panel.blocks.push_back({textLine(StatsLineKind::timecode, *f.timecode,
                                     monospacedFont(panel.compact ? 15 : 18, FontWeight::medium), srgbWhite(1))});
  panel.blocks.push_back(signalBlock(role, report, f, panel.compact));
  // An empty block is left out so that blocks holds no entry without lines.
  if (auto block = formatBlock(f); !block.empty()) panel.blocks.push_back(std::move(block));
  if (report) panel.blocks.push_back(diagnosticsBlock(role, *report));
  // Depends on the role and the field, not on a report, so a streamer's pipeline status shows
  // while offline too.
  if (role == StatsRole::streamer && f.pipelineStatus) {
    StatsLine pipeline = row("Pipeline", *f.pipelineStatus);
    pipeline.singleLine = true;
    panel.blocks.push_back({std::move(pipeline)});
  }
  if (std::string footer = footerText(report, f); !footer.empty())
    panel.blocks.push_back({textLine(StatsLineKind::footer, std::move(footer), kFooterFont, kLabelColor)});
  return panel;
}

}  // namespace qel::ui
