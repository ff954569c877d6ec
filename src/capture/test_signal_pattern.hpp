// The five still pictures of the test signal source, as 8-bit Y'CbCr code
// values per pixel position. The same numbers go into 8-bit and 10-bit
// buffers of either range: a full-range buffer reads exactly like its
// video-range twin, so a receiver can tell a range mismatch from the bars.
//
// A layout is built once for one size and answers the colour of any
// position; the drawing code asks it row by row.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::capture {

enum class TestSignalPattern : std::uint8_t { smpteBars, bt2111Bars, bars75, ramp, solidGray };

inline constexpr std::array<TestSignalPattern, 5> allTestSignalPatterns{
    TestSignalPattern::smpteBars, TestSignalPattern::bt2111Bars, TestSignalPattern::bars75, TestSignalPattern::ramp,
    TestSignalPattern::solidGray};

// "SMPTE Bars", "BT.2111 HDR", "75% Bars", "Ramp", "50% Gray".
std::string_view rawValue(TestSignalPattern pattern);
// Exact match of one of the five texts; nothing for anything else.
std::optional<TestSignalPattern> testSignalPatternFromRawValue(std::string_view text);

// One pixel's 8-bit code values.
struct YCbCrCode {
  std::uint8_t y = 0;
  std::uint8_t cb = 128;
  std::uint8_t cr = 128;
  friend bool operator==(const YCbCrCode&, const YCbCrCode&) = default;
};

class TestSignalPatternLayout {
 public:
  // The layout of `pattern` at width × height. The bar charts divide the
  // width into seven bars: a width that leaves them zero pixels wide (below 7
  // pixels between the side panels, or below 7 in all for the 75% bars) has
  // no picture, and the answer is the reason in words.
  static std::expected<TestSignalPatternLayout, std::string> make(TestSignalPattern pattern, std::int64_t width,
                                                                  std::int64_t height);

  TestSignalPattern pattern() const { return pattern_; }
  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }

  // The colour at (x, y), 0 <= x < width, 0 <= y < height.
  YCbCrCode colourAt(std::int64_t x, std::int64_t y) const;
  // The colours of row y, one per column; `out` holds width entries.
  void row(std::int64_t y, std::span<YCbCrCode> out) const;

 private:
  TestSignalPatternLayout(TestSignalPattern pattern, std::int64_t width, std::int64_t height);

  YCbCrCode smpteBarsAt(std::int64_t x, std::int64_t y) const;
  YCbCrCode bt2111BarsAt(std::int64_t x, std::int64_t y) const;
  YCbCrCode bars75At(std::int64_t x) const;
  YCbCrCode rampAt(std::int64_t x) const;

  TestSignalPattern pattern_;
  std::int64_t width_;
  std::int64_t height_;
  // Bar chart geometry: side panel width, width between the panels, width
  // of one bar.
  std::int64_t side_ = 0;
  std::int64_t centre_ = 0;
  std::int64_t barWidth_ = 0;
  // The first line of each band below the top one.
  std::array<std::int64_t, 4> bandStarts_{};
  // The wide-gamut chart's bottom row: where each of its segments ends.
  std::array<std::int64_t, 15> segmentEnds_{};
};

}  // namespace qel::capture
