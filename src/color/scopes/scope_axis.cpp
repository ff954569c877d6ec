/*
 * Builds the two kinds of scope axis and converts codes along them. Both builders turn a depth and
 * a range into black, white and maximum codes, start from a bare axis over the whole code span,
 * and then add marks computed from those same levels. The conversions read only the axis's own
 * fields, so they agree with the marks as long as blackCode and whiteCode are the levels the marks
 * were built from.
 */
#include "color/scopes/scope_axis.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "color/scopes/scope_signal_mode.hpp"
#include "color/scopes/video_scope_math.hpp"

namespace qel::color {
namespace {

struct CodeLevels {
  int maximum;
  int black;
  int white;
};

// 8-bit codes below 10 bits of depth, 10-bit codes from 10 bits on.
CodeLevels codeLevels(int depth, core::SignalRange range) {
  const bool tenBit = depth >= 10;
  const int maximum = tenBit ? 1023 : 255;
  if (range == core::SignalRange::full) return {maximum, 0, maximum};
  return tenBit ? CodeLevels{maximum, 64, 940} : CodeLevels{maximum, 16, 235};
}

// Half away from zero, saturating at the ends of int; NaN gives no code.
std::optional<int> roundedCode(double value) {
  // NaN has to go first: it compares false with both limits below and would reach the integer
  // cast, which is undefined for it.
  if (std::isnan(value)) return std::nullopt;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(rounded);
}

// Mark positions come from fixed fractions of fixed code levels, so they are
// always finite and small.
int markCode(double fraction, CodeLevels levels) {
  // On 10-bit video levels a fraction of 0.5 gives 0.5 × 876 + 64 = 502; on 8-bit ones 0.5 × 219 +
  // 16 = 125.5, which rounds to 126.
  return roundedCode(fraction * (levels.white - levels.black) + levels.black).value_or(0);
}

constexpr std::array<int, 5> kPercentLevels{0, 25, 50, 75, 100};

struct NitsLevel {
  double nits;
  std::string_view signalLabel;     // on a PQ signal's own axis
  std::string_view graticuleLabel;  // on the display graticule, where space is short
};
constexpr std::array<NitsLevel, 8> kNitsLevels{{
    {0, "0 nits", "0"},
    {1, "1 nit", "1"},
    {10, "10 nits", "10"},
    {100, "100 nits", "100"},
    {203, "203 nits", "203"},
    {1000, "1000 nits", "1k"},
    {4000, "4000 nits", "4k"},
    {10000, "10000 nits", "10k"},
}};

std::vector<ScopeMark> percentMarks(CodeLevels levels) {
  std::vector<ScopeMark> marks;
  marks.reserve(kPercentLevels.size());
  for (const int percent : kPercentLevels) {
    marks.push_back({std::to_string(percent) + "%", markCode(percent / 100.0, levels)});
  }
  return marks;
}

std::vector<ScopeMark> nitsMarks(CodeLevels levels, bool graticuleLabels) {
  std::vector<ScopeMark> marks;
  marks.reserve(kNitsLevels.size());
  for (const NitsLevel& level : kNitsLevels) {
    const std::string_view label = graticuleLabels ? level.graticuleLabel : level.signalLabel;
    marks.push_back({std::string(label), markCode(ScopePQ::encode(level.nits), levels)});
  }
  return marks;
}

std::vector<ScopeMark> codeMarks(CodeLevels levels) {
  // Adding 1 before dividing gives round codes: a maximum of 1023 yields 256, 512 and 768, and 255
  // yields 64, 128 and 192. These lie between black and white in both ranges, so the marks run
  // bottom to top without sorting.
  const int quarter = (levels.maximum + 1) / 4;
  const int half = (levels.maximum + 1) / 2;
  std::vector<ScopeMark> marks;
  for (const int code : {levels.black, quarter, half, quarter + half, levels.white}) {
    marks.push_back({std::to_string(code), code});
  }
  return marks;
}

ScopeAxis bareCodeAxis(int maximumCode) {
  ScopeAxis axis;
  axis.name = "Code";
  axis.minimumCode = 0;
  axis.maximumCode = maximumCode;
  return axis;
}

}  // namespace

ScopeAxis ScopeAxis::forSignal(std::optional<ScopeTransferTag> transfer, std::optional<core::SignalRange> range,
                               int depth, bool codedLumaUnavailable) {
  const int maximumCode = (depth < 10 || codedLumaUnavailable) ? 255 : 1023;
  // Leaves black and white unset, so ire, codeForIRE and codeForNits have no value on such an
  // axis. Past this line coded luma exists, and maximumCode equals the maximum of the levels.
  if (!transfer || !range || codedLumaUnavailable) return bareCodeAxis(maximumCode);

  const CodeLevels levels = codeLevels(depth, *range);
  ScopeAxis axis = bareCodeAxis(maximumCode);
  axis.blackCode = levels.black;
  axis.whiteCode = levels.white;
  if (*transfer == ScopeTransferTag::pq) {
    axis.name = "PQ";
    axis.marks = nitsMarks(levels, false);
    axis.usesAbsoluteNits = true;
  } else if (*transfer == ScopeTransferTag::hlg) {
    axis.name = "HLG %";
    axis.marks = percentMarks(levels);
  } else if (*range == core::SignalRange::video) {
    axis.name = "%";
    axis.marks = percentMarks(levels);
    axis.usesIRE = true;
  } else {
    // Full-range SDR has no reference white below the maximum code worth
    // calling 100 %, so the axis just names its two ends.
    axis.name = "Code";
    axis.marks = {{std::to_string(levels.black), levels.black}, {std::to_string(levels.white), levels.white}};
  }
  return axis;
}

ScopeAxis ScopeAxis::labels(const ScopeSignalMode& mode, VideoScopeScale scale, int depth, bool depthFromSample) {
  const int effectiveDepth = depthFromSample ? mode.sample.codedLumaDepth().value_or(8) : depth;
  // A mode without a measured range is drawn with video levels, so the graticule has black and
  // white even where forSignal would give a bare axis.
  const CodeLevels levels = codeLevels(effectiveDepth, mode.measuredRange.value_or(core::SignalRange::video));

  ScopeAxis axis = bareCodeAxis(levels.maximum);
  axis.blackCode = levels.black;
  axis.whiteCode = levels.white;
  switch (effective(scale, mode.transfer)) {
    case VideoScopeScale::percent:
      axis.name = "%";
      axis.marks = percentMarks(levels);
      break;
    case VideoScopeScale::code:
      axis.name = "code";
      axis.marks = codeMarks(levels);
      break;
    case VideoScopeScale::nits:
      axis.name = "nits";
      axis.marks = nitsMarks(levels, true);
      axis.usesAbsoluteNits = true;
      break;
  }
  return axis;
}

double ScopeAxis::fraction(int code) const {
  const double span = static_cast<double>(maximumCode) - minimumCode;
  // Guards the division against an empty or inverted span.
  if (span < 1) return 0;
  return (static_cast<double>(code) - minimumCode) / span;
}

std::optional<double> ScopeAxis::ire(int code) const {
  // The result is not clamped: on 10-bit video levels code 1023 gives 959 / 876 × 100, about
  // 109.5, and code 0 about -7.3.
  if (!blackCode || !whiteCode || *blackCode == *whiteCode) return std::nullopt;
  return (static_cast<double>(code) - *blackCode) / (static_cast<double>(*whiteCode) - *blackCode) * 100.0;
}

std::optional<int> ScopeAxis::codeForIRE(double ire) const {
  // Equal black and white need no check here, unlike in ire, because nothing is divided by their
  // difference; a finite level then lands on black.
  if (!blackCode || !whiteCode) return std::nullopt;
  return roundedCode(ire / 100.0 * (static_cast<double>(*whiteCode) - *blackCode) + *blackCode);
}

std::optional<int> ScopeAxis::codeForNits(double nits) const {
  // Percent and code axes can know black and white too, so usesAbsoluteNits is what keeps a light
  // level from being placed on them.
  if (!usesAbsoluteNits || !blackCode || !whiteCode) return std::nullopt;
  return roundedCode(ScopePQ::encode(nits) * (static_cast<double>(*whiteCode) - *blackCode) + *blackCode);
}

}  // namespace qel::color
