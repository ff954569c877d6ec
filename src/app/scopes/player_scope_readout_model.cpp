/*
 * Turns one feed snapshot into the readout's lines, with their widths, colours and spoken labels.
 * make first decides which measurements may be shown and which messages apply, then sizes the
 * summary line, and last runs LineBuilder, which reads those fields back and composes the lines
 * for the layout's tier. Missing measurements blank a line instead of removing it, because each
 * tier's height is fixed in advance. Widths and gaps are written in unscaled units and multiplied
 * by the layout's scale as items and lines are built.
 */
#include "app/scopes/player_scope_readout_model.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/scopes/scope_signal_texts.hpp"

namespace qel::app {

namespace {

using Item = PlayerScopeReadoutItem;
using Line = PlayerScopeReadoutLine;
using Tier = PlayerScopeReadoutLayout::Tier;

// The lines must add up to PlayerScopeReadoutLayout::heightUnits: full has nine of 16 and one of
// 22, which is 166; compact has four, 64; summary has one, 16.
constexpr double kLineHeight = 16;
constexpr double kResetLineHeight = 22;

// Builds the lines of one evaluation; every length is given in units of
// the layout's scale and scaled here.
class LineBuilder {
 public:
  // Only references are kept, so the builder must not outlive the model, feed and layout it was
  // given.
  LineBuilder(const PlayerScopeReadoutModel& model, const PlayerScopeFeed::Snapshot& feed,
              const PlayerScopeReadoutLayout& layout)
      : model_(model), feed_(feed), layout_(layout), scale_(layout.scale) {}

  std::vector<Line> lines() const {
    switch (layout_.tier) {
      case Tier::full: return fullTier();
      case Tier::compact: return compactTier();
      case Tier::summary: return {summaryLine()};
      case Tier::hidden: return {};
    }
    return {};
  }

 private:
  // Takes width and gap in unscaled units; a caller that scales them first would scale twice.
  Item fixed(std::string text, double width, ScopeTextAlignment alignment, double gap = 0) const {
    Item item;
    item.text = std::move(text);
    item.width = width * scale_;
    item.gapBefore = gap * scale_;
    item.alignment = alignment;
    return item;
  }

  // Sets no width: the item is marked to take the room that is left in its line.
  static Item filling(std::string text, ScopeTextColour colour = ScopeTextColour::labelGreyLight) {
    Item item;
    item.text = std::move(text);
    item.sizing = Item::Width::fills;
    item.colour = colour;
    return item;
  }

  Line line(std::vector<Item> items, bool merged = false) const {
    Line line;
    line.items = std::move(items);
    line.height = kLineHeight * scale_;
    line.merged = merged;
    // Runs last, once the items are in place. Labels set on an item beforehand are kept, while
    // changes to the line's own label must come after this call.
    finishAccessibility(line);
    return line;
  }

  // Empty texts are not read; a merged line reads its texts in order.
  static void finishAccessibility(Line& line) {
    std::string joined;
    for (Item& item : line.items) {
      // Only fills a gap, so a caller can show a short text and still have a longer one read out.
      if (item.accessibilityLabel.empty()) item.accessibilityLabel = item.text;
      if (item.text.empty()) item.accessibilityHidden = true;
      if (item.accessibilityHidden || !line.merged) continue;
      joined += (joined.empty() ? "" : ", ") + item.accessibilityLabel;
    }
    if (line.merged) line.accessibilityLabel = joined;
    // Comes after the merged case and replaces its result, so a line with one item always carries
    // that item's label.
    if (line.items.size() == 1) line.accessibilityLabel = line.items.front().accessibilityLabel;
    // The line is hidden only if all its items are; starting from true also hides a line without
    // items.
    line.accessibilityHidden = true;
    for (const Item& item : line.items) line.accessibilityHidden = line.accessibilityHidden && item.accessibilityHidden;
  }

  // Label 88, two values of 108, 6 apart: 316 wide. Both values absent
  // blank the label too.
  Line measurementRow(std::string label, std::optional<std::string> first, std::optional<std::string> second) const {
    // The row is still returned with empty texts, so the rows below keep their place. If just one
    // value is missing, the label stays and the empty item is left out of the reading.
    if (!first && !second) label.clear();
    return line({fixed(std::move(label), 88, ScopeTextAlignment::leading),
                 fixed(first.value_or(""), 108, ScopeTextAlignment::trailing, 6),
                 fixed(second.value_or(""), 108, ScopeTextAlignment::trailing, 6)},
                true);
  }

  Line statusLine() const {
    // A range mismatch takes precedence over the status message. With neither, the text is empty
    // and the line is blank but keeps its height.
    const std::string& message = model_.rangeMismatch ? model_.rangeMessage : model_.statusMessage;
    // At a scale of 11/12 the limit is 247.5 pt. The short text is for the eye only; the full
    // message is still what gets read.
    const bool shortForm = model_.rangeMismatch && layout_.width < 270 * scale_;
    Item item = filling(shortForm ? "Check signal range" : message,
                        model_.rangeMismatch ? ScopeTextColour::white : ScopeTextColour::labelGreyLight);
    item.accessibilityLabel = message;
    return line({std::move(item)});
  }

  Line signalLine() const {
    if (!feed_.signal) return line({filling("Signal not described yet.")});
    const color::ScopeSignalMode& mode = *feed_.signal;
    const auto column = [this](std::string text, double width, bool first = false) {
      return fixed(std::move(text), width, ScopeTextAlignment::leading, first ? 0 : 2);
    };
    // The five columns and their gaps come to 68 + 72 + 72 + 63 + 40 = 315 units, which just fits
    // the 316 the full tier guarantees. A wider column needs a narrower one elsewhere.
    return line({column(transferText(mode.transfer), 68, true), column(rangeText(mode.measuredRange), 70),
                 column(mode.matrix ? scopeMatrixLabel(*mode.matrix) : "Matrix \u2014", 70),
                 column(scopePrimariesLabel(mode.primaries), 61),
                 column(mode.signalledBitDepth ? fmt::format("{}-bit", *mode.signalledBitDepth) : "\u2014", 38)},
                true);
  }

  static std::string transferText(std::optional<color::ScopeTransferTag> tag) {
    using T = color::ScopeTransferTag;
    if (!tag) return "Transfer \u2014";
    switch (*tag) {
      case T::gamma22: return "Gamma 2.2";
      case T::gamma24: return "Gamma 2.4";
      case T::gamma26: return "Gamma 2.6";
      case T::srgb: return "sRGB";
      case T::pq: return "PQ";
      case T::hlg: return "HLG";
    }
    return "Transfer \u2014";
  }

  static std::string rangeText(std::optional<core::SignalRange> range) {
    if (!range) return "Range \u2014";
    return *range == core::SignalRange::full ? "Full range" : "Video range";
  }

  static std::optional<std::string> percentWith(const std::optional<double>& fraction, std::string_view suffix) {
    // An absent fraction stays absent, which lets measurementRow tell "not measured" from zero and
    // blank the label when both are missing.
    if (!fraction) return std::nullopt;
    return scopePercentText(*fraction) + std::string(suffix);
  }

  Line streamHDRLine() const {
    // Without light measurements the line is left blank, even if the stream carries HDR levels.
    if (!model_.light) return line({filling("")});
    const auto signalled = [](std::optional<std::uint16_t> level,
                                  std::string_view suffix) -> std::optional<std::string> {
      if (!level) return std::nullopt;
      // Padding to seven characters lines up the numbers: 400 becomes "  400.0" and the largest
      // 16-bit level, 65535.0, fills the field exactly.
      return fmt::format("{:>7.1f} nits", double(*level)) + std::string(suffix);
    };
    const auto& mode = feed_.signal;
    std::optional<std::string> peak = mode ? signalled(mode->signalledMaxCLL, " peak") : std::nullopt;
    std::optional<std::string> average = mode ? signalled(mode->signalledMaxFALL, " avg.") : std::nullopt;
    // One level is enough for the row; the other value stays blank. The notice below appears only
    // when the stream gives neither.
    if (peak || average) return measurementRow("Stream HDR", std::move(peak), std::move(average));
    return line({filling("No HDR levels in stream metadata", ScopeTextColour::labelGrey)});
  }

  std::vector<Line> fullTier() const {
    // Each row looks at its own optional: legal is empty for a full range signal and gamut when no
    // gamut lines are wanted, so those rows go blank while the luma codes still show.
    const auto& readout = model_.currentReadout;
    const auto& legal = model_.legalReadout;
    const auto& gamut = model_.gamutReadout;
    const auto& light = model_.light;
    std::vector<Line> lines;
    lines.push_back(signalLine());
    lines.push_back(measurementRow(
        "Luma codes", readout ? std::optional(scopeLumaCodeText(readout->minLumaCode) + " min") : std::nullopt,
        readout ? std::optional(scopeLumaCodeText(readout->maxLumaCode) + " max") : std::nullopt));
    lines.push_back(measurementRow(
        "Outside legal", legal ? std::optional(scopePercentText(legal->belowLegalFraction) + " below") : std::nullopt,
        legal ? std::optional(scopePercentText(legal->aboveLegalFraction) + " above") : std::nullopt));
    lines.push_back(statusLine());
    lines.push_back(measurementRow("Outside gamut",
                                   gamut ? percentWith(gamut->outside709Fraction, " Rec.709") : std::nullopt,
                                   gamut ? percentWith(gamut->outsideP3Fraction, " P3") : std::nullopt));
    lines.push_back(measurementRow("Sampled peak", light ? std::optional(scopeNitsText(light->cllNow)) : std::nullopt,
                                   light ? std::optional(scopeNitsText(light->cllMax) + " max") : std::nullopt));
    lines.push_back(measurementRow("Frame average",
                                   light ? std::optional(scopeNitsText(light->fallNow)) : std::nullopt,
                                   light ? std::optional(scopeNitsText(light->fallMax) + " max") : std::nullopt));
    lines.push_back(streamHDRLine());
    lines.push_back(line({filling(light ? "Compressed stream \u00b7 peak 99.99th percentile"
                                        : "Measured on the compressed stream.",
                                  ScopeTextColour::labelGrey)}));
    // Built by hand because it is taller and has no items. The line is added even without light
    // data, with the button off, so the tier's height does not change.
    Line reset;
    reset.height = kResetLineHeight * scale_;
    reset.resetButton = light.has_value();
    reset.accessibilityHidden = true;
    lines.push_back(std::move(reset));
    return lines;
  }

  // Label 84 and value 88, 6 apart: 178 wide.
  Line compactPair(std::string label, std::string value) const {
    return line({fixed(std::move(label), 84, ScopeTextAlignment::leading),
                 fixed(std::move(value), 88, ScopeTextAlignment::trailing, 6)});
  }

  std::vector<Line> compactTier() const {
    const auto& readout = model_.currentReadout;
    std::vector<Line> lines;
    // The first line has three cases: blank without a readout, a plain "Full range" when there are
    // no legal limits to be outside of, and otherwise both fractions added, so 0.02 below and 0.01
    // above count as 0.03.
    if (!readout) {
      lines.push_back(compactPair("", ""));
    } else if (model_.fullRange) {
      lines.push_back(compactPair("Full range", ""));
    } else {
      lines.push_back(
          compactPair("Luma outside", scopePercentText(readout->belowLegalFraction + readout->aboveLegalFraction)));
    }
    lines.push_back(model_.light ? compactPair("Sampled peak", scopeNitsText(model_.light->cllNow))
                                 : compactPair("", ""));
    lines.push_back(gamutLine());
    lines.push_back(statusLine());
    return lines;
  }

  Line gamutLine() const {
    const auto& gamut = model_.gamutReadout;
    const auto group = [&](std::string label, double labelWidth, const std::optional<double>& fraction, double gap) {
      const bool shown = gamut && fraction;
      return std::vector<Item>{
          fixed(shown ? std::move(label) : "", labelWidth, ScopeTextAlignment::leading, gap),
          fixed(shown ? scopePercentText(*fraction) : "", 48, ScopeTextAlignment::trailing, 2)};
    };
    // The two groups fill the compact width exactly: 50 + 2 + 48, then 12 + 16 + 2 + 48, makes 178
    // units. A group without its fraction keeps its space but shows nothing.
    std::vector<Item> items = group("Rec.709", 50, gamut ? gamut->outside709Fraction : std::nullopt, 0);
    for (Item& item : group("P3", 16, gamut ? gamut->outsideP3Fraction : std::nullopt, 12)) items.push_back(item);
    Line result = line(std::move(items), true);
    const std::optional<std::string> summary = gamut ? scopeGamutSummary(*gamut) : std::nullopt;
    // These replace what line() derived from the items, so they must follow it. The summary is
    // read in place of the joined texts, and visibility follows the gamut readout as a whole.
    result.accessibilityLabel = summary.value_or("");
    result.accessibilityHidden = !gamut;
    return result;
  }

  Line summaryLine() const {
    const auto& readout = model_.currentReadout;
    // Without numbers the single line explains why, using the status text.
    if (!readout) return statusLine();
    std::vector<Item> items;
    if (model_.fullRange) {
      Item fullRange;
      fullRange.text = "Full range";
      // With a warning to follow, the text takes the fixed block width make reserved when it chose
      // the warning's wording; alone it can use its natural width.
      fullRange.sizing = model_.rangeMismatch ? Item::Width::fixed : Item::Width::natural;
      fullRange.width = model_.rangeMismatch ? model_.summaryBlockWidth * scale_ : 0;
      items.push_back(std::move(fullRange));
    } else {
      const double labelWidth = model_.summaryLabelWidth;
      const std::string percent = scopePercentText(readout->belowLegalFraction + readout->aboveLegalFraction);
      if (labelWidth > 0) {
        // The exact comparison holds because make assigns only the literals 80, 24 or 0. Changing
        // 80 there without changing it here would show "Out" in the wide column.
        Item label = fixed(labelWidth == 80 ? "Luma outside" : "Out", labelWidth, ScopeTextAlignment::leading);
        // The value's own label already says what the number is, so reading this one as well would
        // repeat it.
        label.accessibilityHidden = true;
        items.push_back(std::move(label));
      }
      Item value = fixed(percent, 48, ScopeTextAlignment::trailing, labelWidth > 0 ? 4 : 0);
      value.accessibilityLabel = "Luma outside legal range " + percent;
      items.push_back(std::move(value));
    }
    if (model_.rangeMismatch) {
      Item warning = filling(model_.summaryWarning, ScopeTextColour::white);
      warning.gapBefore = 4 * scale_;
      // The visible warning is cut to one or two words; the full sentence is read instead.
      warning.accessibilityLabel = model_.rangeMessage;
      items.push_back(std::move(warning));
    }
    return line(std::move(items));
  }

  const PlayerScopeReadoutModel& model_;
  const PlayerScopeFeed::Snapshot& feed_;
  const PlayerScopeReadoutLayout& layout_;
  double scale_;
};

std::string statusMessageOf(const PlayerScopeFeed::Snapshot& feed, bool hasReadout) {
  // The order matters: a held still wins even if a frame is present, and a stream that cannot be
  // measured is reported before a readout that has merely not arrived. An empty result means there
  // is nothing to explain.
  if (feed.showingStill) return "Scopes available on live video";
  if (!feed.frame) return "Waiting for measurements.";
  if (!feed.frame->traceAvailable) return "This stream can't be measured here.";
  if (!hasReadout) return "Waiting for measurements.";
  return "";
}

std::string rangeMessageOf(color::VideoScopeRangeHint hint) {
  switch (hint) {
    case color::VideoScopeRangeHint::signalledFullLooksVideo: return "Tagged full range. Levels look like video range.";
    case color::VideoScopeRangeHint::signalledVideoLooksFull: return "Tagged video range. Levels look like full range.";
    // Every other hint yields an empty text, which the lines do not show because they use this
    // message only on a mismatch.
    default: return "";
  }
}

}  // namespace

ScopeColour scopeTextColour(ScopeTextColour colour) {
  switch (colour) {
    case ScopeTextColour::labelGrey: return scopePalette().labelGrey;
    case ScopeTextColour::white: return ScopeColour{1, 1, 1, 1};
    case ScopeTextColour::labelGreyLight: break;
  }
  return scopePalette().labelGreyLight;
}

bool PlayerScopeReadoutModel::showsResetButton() const {
  // Asks the finished lines rather than the light data, so it is false in the smaller tiers, which
  // have no reset line.
  return std::ranges::any_of(lines, [](const PlayerScopeReadoutLine& line) { return line.resetButton; });
}

PlayerScopeReadoutModel PlayerScopeReadoutModel::make(const PlayerScopeFeed::Snapshot& feed,
                                                      const PlayerScopeReadoutLayout& layout, bool showsGamut) {
  PlayerScopeReadoutModel model;
  // A held still counts as having no readout. Light, legal, gamut and the mismatch all derive from
  // this field, so they go empty with it.
  if (!feed.showingStill && feed.frame) model.currentReadout = feed.frame->readout;
  if (model.currentReadout) model.light = model.currentReadout->light;
  model.fullRange = feed.isFullRange;
  // Left empty for full range, which blanks the legal row in the full tier.
  if (!model.fullRange) model.legalReadout = model.currentReadout;
  if (showsGamut) model.gamutReadout = model.currentReadout;
  model.rangeMismatch = model.currentReadout && color::isMismatch(model.currentReadout->rangeHint);
  model.statusMessage = statusMessageOf(feed, model.currentReadout.has_value());
  if (model.currentReadout) model.rangeMessage = rangeMessageOf(model.currentReadout->rangeHint);

  // Back to unscaled units, so the scale must not be zero. At 11/12, 230 pt is about 251 units and
  // gets the 80 label; 120 pt is about 131 and gets the 24 one.
  const double units = layout.width / layout.scale;
  model.summaryLabelWidth = units >= 210 ? 80 : units >= 116 ? 24 : 0;
  model.summaryBlockWidth = model.summaryLabelWidth > 0 ? model.summaryLabelWidth + 4 + 48 : 48;
  // Asks whether 74 units remain after the block and a gap of 4. At 251 units the block is 132 and
  // 115 remain, so the longer text fits; at 131 the block is 76 and only 51 remain. The limit of
  // 210 above is 132 + 4 + 74, so the wide label never forces the short warning.
  model.summaryWarning = units - model.summaryBlockWidth - 4 >= 74 ? "Check range" : "Range";

  model.width = layout.width;
  model.height = layout.height();
  // Must stay last: the builder reads the readouts, messages and summary widths set above.
  model.lines = LineBuilder(model, feed, layout).lines();
  return model;
}

}  // namespace qel::app
