// How the scope views write measurement numbers and name the signal's
// colour space. The matrix and primaries names come from the stream's own
// description in no fixed form, so every rule matches lower-cased
// substrings in a fixed order, first match winning.
//
// Numbers go through fmt, never the C locale: a decimal comma would change
// the readout's column widths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "color/scopes/video_scope_frame.hpp"
#include "color/scopes/video_scope_kind.hpp"

namespace qel::app {

// Six characters: " <0.1%" for a share above 0 and below 0.1 %, else the
// percentage right-aligned in five with one decimal. Negative counts as 0.
std::string scopePercentText(double fraction);
// The level (negative counts as 0) right-aligned in seven, then " nits".
std::string scopeNitsText(double nits);
// The code right-aligned in four.
std::string scopeLumaCodeText(long code);

// "BT.2020", "BT.2020 CL", "BT.601", "BT.709", else the name as given.
std::string scopeMatrixLabel(std::string_view matrix);
// "Rec.2020", "DCI-P3", "Display P3", "Rec.709", else the name as given;
// "Primaries —" without a name.
std::string scopePrimariesLabel(std::optional<std::string_view> primaries);

struct ScopeLumaWeights {
  double kr = 0;
  double kb = 0;
  friend bool operator==(const ScopeLumaWeights&, const ScopeLumaWeights&) = default;
};
// BT.2020 or BT.601 when the name says so, else BT.709 (no name included).
ScopeLumaWeights scopeLumaWeights(std::optional<std::string_view> matrix);
// The guide triangle a primaries name implies (a DCI name gives p3 too).
std::optional<color::VideoScopeGamut> scopeGamutGuide(std::optional<std::string_view> primaries);

// "Luma 64–940", then, unless the signal is full range,
// " · <below> below, <above> above legal" with the percent texts.
std::string scopeLumaSummary(const color::VideoScopeReadout& readout, bool fullRange);
// "<share> outside Rec.709 · <share> outside P3" for the shares measured;
// none when neither was.
std::optional<std::string> scopeGamutSummary(const color::VideoScopeReadout& readout);

}  // namespace qel::app
