// The vertical axis of a level scope (waveform, parade, histogram): which
// codes the plot spans, where black and white sit, and the labelled
// graticule lines, in nits, percent or code values. Also the conversions
// between codes, IRE, nits and plot fractions along an axis.
//
// A signal's own axis is chosen from its transfer tag, range and sample;
// the display graticule for a chosen scale is ScopeAxis::labels, built
// from a ScopeSignalMode. Plain values; the scopes panel compares axes by
// equality to decide whether to redraw.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "color/scopes/scope_transfer_tag.hpp"
#include "color/scopes/video_scope_kind.hpp"
#include "core/codec_vocabulary.hpp"

namespace qel::color {

struct ScopeSignalMode;

// One labelled graticule line.
struct ScopeMark {
  std::string label;
  int code = 0;  // code value the line sits at
  friend bool operator==(const ScopeMark&, const ScopeMark&) = default;
};

struct ScopeAxis {
  std::string name;               // unit label of the axis
  int minimumCode = 0;            // code at the bottom of the plot
  int maximumCode = 255;          // code at the top of the plot
  std::vector<ScopeMark> marks;   // bottom to top
  bool usesIRE = false;           // percent marks are IRE (0 at black, 100 at white)
  bool usesAbsoluteNits = false;  // marks are absolute PQ light levels
  std::optional<int> blackCode;
  std::optional<int> whiteCode;

  // The signal's own axis. Without a transfer, a range or coded luma it is
  // the bare "Code" axis over the sample's codes, with no marks.
  static ScopeAxis forSignal(std::optional<ScopeTransferTag> transfer, std::optional<core::SignalRange> range,
                             int depth, bool codedLumaUnavailable);

  // The display graticule for `scale` (made effective for the mode's
  // transfer): percent, code or nits marks over the mode's measured range.
  // The depth is the mode's coded-luma depth (8 when it has none) when
  // `depthFromSample` is set, else `depth`.
  static ScopeAxis labels(const ScopeSignalMode& mode, VideoScopeScale scale, int depth, bool depthFromSample);

  // (code - minimumCode) / (maximumCode - minimumCode), not clamped; 0 when
  // the span is below 1.
  double fraction(int code) const;

  // (code - black) / (white - black) × 100; absent without black and white
  // or when they are equal.
  std::optional<double> ire(int code) const;

  // The code of an IRE level, rounded half away from zero; absent without
  // black and white (or for a NaN level). Saturates at the ends of int.
  std::optional<int> codeForIRE(double ire) const;

  // The code of an absolute light level on a PQ axis, rounded half away
  // from zero; absent unless the axis uses absolute nits and knows black
  // and white.
  std::optional<int> codeForNits(double nits) const;

  friend bool operator==(const ScopeAxis&, const ScopeAxis&) = default;
};

}  // namespace qel::color
