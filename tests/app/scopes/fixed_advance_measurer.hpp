// Text sizes without a font: 6 pt a character, 11 pt a line, whatever the
// role, so that every text placement can be checked exactly.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <string_view>
#include <vector>

#include "app/scopes/scope_drawing.hpp"

namespace qel::app::test {

class FixedAdvanceMeasurer final : public TextMeasurer {
 public:
  static constexpr double kAdvance = 6;
  static constexpr double kLineHeight = 11;

  ScopeSize size(std::string_view text, ScopeFontRole) const override {
    double characters = 0;
    for (const char byte : text) {
      if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++characters;  // UTF-8 lead bytes
    }
    return {characters * kAdvance, kLineHeight};
  }
};

inline const FixedAdvanceMeasurer measurer;

// The straight two-point lines of a drawing, in order.
struct DrawnLine {
  ScopePoint from;
  ScopePoint to;
  ScopeStroke stroke;
};

inline std::vector<DrawnLine> linesOf(const ScopeDrawing& drawing) {
  std::vector<DrawnLine> lines;
  for (const ScopeStrokedPath* path : drawing.all<ScopeStrokedPath>()) {
    if (path->subpaths.size() == 1 && path->subpaths[0].points.size() == 2 && !path->subpaths[0].closed) {
      lines.push_back({path->subpaths[0].points[0], path->subpaths[0].points[1], path->stroke});
    }
  }
  return lines;
}

inline std::vector<std::string> textsOf(const ScopeDrawing& drawing) {
  std::vector<std::string> texts;
  for (const ScopeText* text : drawing.all<ScopeText>()) texts.push_back(text->text);
  return texts;
}

// Points equal but for rounding in the last bits.
inline testing::AssertionResult pointsNear(const std::vector<ScopePoint>& actual,
                                           const std::vector<ScopePoint>& expected) {
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure() << actual.size() << " points, not " << expected.size();
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::abs(actual[i].x - expected[i].x) > 1e-9 || std::abs(actual[i].y - expected[i].y) > 1e-9) {
      return testing::AssertionFailure() << "point " << i << " is (" << actual[i].x << ", " << actual[i].y
                                         << "), not (" << expected[i].x << ", " << expected[i].y << ")";
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace qel::app::test
