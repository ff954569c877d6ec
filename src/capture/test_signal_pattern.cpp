/*
 * Computes test pictures as pure arithmetic on pixel positions, with no stored image. make()
 * builds the layout, whose constructor turns width and height into panel, bar and band limits, and
 * refuses a layout whose bars would have no width. After that the object is only read: row() asks
 * colourAt() for each column, which hands the position to the function of the chosen pattern.
 * Those functions divide by the bar width without testing it, so they depend on the check in
 * make().
 */
#include "capture/test_signal_pattern.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qel::capture {

namespace {

// Chroma 128 is the neutral middle of the 8-bit scale, so only the brightness varies.
constexpr YCbCrCode testSignalGrey(std::uint8_t y) { return {y, 128, 128}; }

// White, yellow, cyan, green, magenta, red, blue at 75%.
constexpr std::array<YCbCrCode, 7> kSmpteBars75{
    {{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52}, {63, 193, 204}, {51, 109, 212}, {28, 212, 120}}};

constexpr std::array<YCbCrCode, 7> kWideGamutBars100{
    {{235, 128, 128}, {222, 16, 137}, {177, 159, 16}, {164, 47, 25}, {87, 209, 231}, {74, 97, 240}, {29, 240, 119}}};
constexpr std::array<YCbCrCode, 7> kWideGamutBars75{
    {{180, 128, 128}, {171, 44, 135}, {137, 151, 44}, {127, 67, 51}, {69, 189, 205}, {59, 105, 212}, {26, 212, 121}}};
// Indexed by step number, 0 to 11; bt2111BarsAt() caps its step at 11 to stay inside.
constexpr std::array<std::uint8_t, 12> kWideGamutStair{16, 38, 60, 82, 103, 126, 148, 169, 191, 213, 235, 254};

// The bottom row's segments on a 1920-pixel line, and their colours.
constexpr std::array<std::int64_t, 15> kWideGamutSegmentWidths{80, 80,  80,  136, 70, 68, 70, 68,
                                                               70, 238, 438, 282, 80, 80, 80};
// One colour for each entry of kWideGamutSegmentWidths, in the same order. Those widths add up to
// 1920; the first three and the last three, 80 each, fill the two 240-pixel side panels.
constexpr std::array<YCbCrCode, 15> kWideGamutSegments{{{173, 77, 131},
                                                        {166, 135, 106},
                                                        {158, 83, 107},
                                                        testSignalGrey(16),
                                                        testSignalGrey(12),
                                                        testSignalGrey(16),
                                                        testSignalGrey(20),
                                                        testSignalGrey(16),
                                                        testSignalGrey(25),
                                                        testSignalGrey(16),
                                                        testSignalGrey(180),
                                                        testSignalGrey(16),
                                                        {102, 169, 170},
                                                        {90, 101, 176},
                                                        {50, 196, 133}}};

// Clamps before narrowing, since a plain cast would wrap 256 round to 0.
constexpr std::uint8_t clampTestSignalCode(std::int64_t value) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
}

}  // namespace

std::string_view rawValue(TestSignalPattern pattern) {
  switch (pattern) {
    case TestSignalPattern::smpteBars: return "SMPTE Bars";
    case TestSignalPattern::bt2111Bars: return "BT.2111 HDR";
    case TestSignalPattern::bars75: return "75% Bars";
    case TestSignalPattern::ramp: return "Ramp";
    case TestSignalPattern::solidGray: return "50% Gray";
  }
  // Reached only by a value outside the enumerators.
  return "SMPTE Bars";
}

// Searches through rawValue() instead of keeping a second table, so the two directions agree as
// long as the texts differ from one another. The comparison is case-sensitive.
std::optional<TestSignalPattern> testSignalPatternFromRawValue(std::string_view text) {
  for (const auto pattern : allTestSignalPatterns) {
    if (rawValue(pattern) == text) return pattern;
  }
  return std::nullopt;
}

std::expected<TestSignalPatternLayout, std::string> TestSignalPatternLayout::make(TestSignalPattern pattern,
                                                                                  std::int64_t width,
                                                                                  std::int64_t height) {
  const TestSignalPatternLayout layout(pattern, width, height);
  const bool barChart = pattern == TestSignalPattern::smpteBars || pattern == TestSignalPattern::bt2111Bars ||
                        pattern == TestSignalPattern::bars75;
  // The ramp and the grey leave barWidth_ at 0 and never divide by it, so they are exempt. For the
  // SMPTE bars a width of 8 gives panels of 1 and a centre of 6, hence bars of 0 and an error; a
  // width of 9 gives a centre of 7 and bars of 1.
  if (barChart && layout.barWidth_ < 1) {
    return std::unexpected(fmt::format("A width of {} pixels leaves the bars of the {} pattern zero pixels wide", width,
                                       rawValue(pattern)));
  }
  return layout;
}

TestSignalPatternLayout::TestSignalPatternLayout(TestSignalPattern pattern, std::int64_t width, std::int64_t height)
    : pattern_(pattern), width_(width), height_(height) {
  switch (pattern) {
    case TestSignalPattern::smpteBars:
      // Divisions round down: 1920 pixels give panels of 240, a centre of 1440 and bars of 205,
      // which cover 1435 and leave 5 pixels over. Each chart's own function decides who gets the
      // remainder.
      side_ = width / 8;
      centre_ = width - 2 * side_;
      barWidth_ = centre_ / 7;
      // At 1080 lines the bands start at 723 and 810. The last two entries equal the height, as
      // this chart has only three bands.
      bandStarts_ = {height * 67 / 100, height * 75 / 100, height, height};
      break;
    case TestSignalPattern::bt2111Bars: {
      side_ = width * 240 / 1920;
      centre_ = width - 2 * side_;
      barWidth_ = centre_ / 7;
      bandStarts_ = {height * 90 / 1080, height * 630 / 1080, height * 720 / 1080, height * 810 / 1080};
      std::int64_t end = 0;
      for (std::size_t i = 0; i < segmentEnds_.size(); ++i) {
        // Each width is scaled and rounded down by itself, so on sizes other than 1920 the last
        // end can fall short of the picture's width; bt2111BarsAt() gives such columns to the last
        // segment.
        end += width * kWideGamutSegmentWidths[i] / 1920;
        segmentEnds_[i] = end;
      }
      break;
    }
    case TestSignalPattern::bars75:
      centre_ = width;
      barWidth_ = width / 7;
      break;
    case TestSignalPattern::ramp:
    case TestSignalPattern::solidGray: break;
  }
}

YCbCrCode TestSignalPatternLayout::colourAt(std::int64_t x, std::int64_t y) const {
  switch (pattern_) {
    case TestSignalPattern::smpteBars: return smpteBarsAt(x, y);
    case TestSignalPattern::bt2111Bars: return bt2111BarsAt(x, y);
    case TestSignalPattern::bars75: return bars75At(x);
    case TestSignalPattern::ramp: return rampAt(x);
    case TestSignalPattern::solidGray: return testSignalGrey(126);
  }
  return testSignalGrey(126);
}

void TestSignalPatternLayout::row(std::int64_t y, std::span<YCbCrCode> out) const {
  // A span shorter than the width gets only the columns that fit; entries past the width are left
  // untouched.
  const auto count = std::min<std::int64_t>(width_, static_cast<std::int64_t>(out.size()));
  for (std::int64_t x = 0; x < count; ++x) out[static_cast<std::size_t>(x)] = colourAt(x, y);
}

YCbCrCode TestSignalPatternLayout::smpteBarsAt(std::int64_t x, std::int64_t y) const {
  const std::int64_t barsEnd = side_ + 7 * barWidth_;
  const bool leftPanel = x < side_;
  const bool rightPanel = x >= barsEnd;
  // Left of the bars this quotient can be negative and the cast then huge, so `bar` may be used
  // only after the left panel has returned.
  const auto bar = static_cast<std::size_t>(std::min<std::int64_t>((x - side_) / barWidth_, 6));
  if (y < bandStarts_[0]) {
    if (leftPanel || rightPanel) return testSignalGrey(104);
    return kSmpteBars75[bar];
  }
  if (y < bandStarts_[1]) {
    if (leftPanel) return {188, 154, 16};
    if (rightPanel) return {32, 240, 118};
    // Runs from 16 at the first bar pixel to 235 at the last: with bars of 205, offset 1434 gives
    // 16 + 219. The right panel begins straight after it and takes the leftover pixels.
    return testSignalGrey(clampTestSignalCode(16 + (x - side_) * 219 / std::max<std::int64_t>(7 * barWidth_ - 1, 1)));
  }
  if (leftPanel) return {219, 16, 138};
  if (rightPanel) return {63, 102, 240};
  switch (bar) {
    case 0: return {61, 153, 99};
    case 1: return testSignalGrey(235);
    case 2: return {35, 174, 152};
    case 3: {
      // The pluge: just below black, black, just above black.
      const std::int64_t step = centre_ / 21;
      // The step is about a third of a bar. At 1920 pixels it is 68, so offsets 0 to 67 give 12,
      // 68 to 135 give 16, and 136 to 204 give 20.
      const std::int64_t offset = x - side_ - 3 * barWidth_;
      if (offset < step) return testSignalGrey(12);
      if (offset < 2 * step) return testSignalGrey(16);
      return testSignalGrey(20);
    }
    default: return testSignalGrey(16);
  }
}

YCbCrCode TestSignalPatternLayout::bt2111BarsAt(std::int64_t x, std::int64_t y) const {
  const bool sidePanel = x < side_ || x >= width_ - side_;
  if (y >= bandStarts_[3]) {
    // Segment ends are exclusive, and upper_bound finds the first end beyond x: at 1920 pixels x =
    // 79 is in segment 0 and x = 80 in segment 1. Segments that shrink to no width are passed
    // over.
    const auto* found = std::upper_bound(segmentEnds_.begin(), segmentEnds_.end(), x);
    const auto segment =
        found == segmentEnds_.end() ? segmentEnds_.size() - 1 : static_cast<std::size_t>(found - segmentEnds_.begin());
    return kWideGamutSegments[segment];
  }
  // Here the leftover pixels widen the last bar, through the cap at 6. The index has no meaning in
  // a side panel, so each use tests sidePanel first.
  const auto bar = static_cast<std::size_t>(std::min<std::int64_t>((x - side_) / barWidth_, 6));
  if (y < bandStarts_[0]) return sidePanel ? testSignalGrey(103) : kWideGamutBars100[bar];
  if (y < bandStarts_[1]) return sidePanel ? testSignalGrey(103) : kWideGamutBars75[bar];
  if (y < bandStarts_[2]) {
    if (sidePanel) return testSignalGrey(180);
    if (x - side_ < barWidth_) return testSignalGrey(1);
    // At 1920 pixels the stair has 1440 - 205 = 1235 pixels and steps of 102; the 11 pixels beyond
    // twelve steps stay on the last one. The minimum of 1 avoids a division by zero on narrow
    // pictures.
    const std::int64_t step = ((x - side_) - barWidth_) / std::max<std::int64_t>((centre_ - barWidth_) / 12, 1);
    return testSignalGrey(kWideGamutStair[static_cast<std::size_t>(std::min<std::int64_t>(step, 11))]);
  }
  if (sidePanel) return testSignalGrey(16);
  // Goes from 1 at the first centre column to 254 at the last.
  const double ramp = std::round(
      static_cast<double>(x - side_) / static_cast<double>(std::max<std::int64_t>(centre_ - 1, 1)) * 253.0 + 1.0);
  return testSignalGrey(clampTestSignalCode(static_cast<std::int64_t>(ramp)));
}

YCbCrCode TestSignalPatternLayout::bars75At(std::int64_t x) const {
  // At 1920 pixels the bars are 274 wide and end at 1918; the cap puts the last two columns in the
  // blue bar.
  return kSmpteBars75[static_cast<std::size_t>(std::min<std::int64_t>(x / barWidth_, 6))];
}

YCbCrCode TestSignalPatternLayout::rampAt(std::int64_t x) const {
  // The first column gives 16 and the last 235. A picture one pixel wide divides by 1 and gets 16.
  return testSignalGrey(clampTestSignalCode(16 + x * 219 / std::max<std::int64_t>(width_ - 1, 1)));
}

}  // namespace qel::capture
