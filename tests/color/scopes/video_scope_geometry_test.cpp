/*
 * Checks the mapping from signal values to plot positions. In each plot y grows downwards, so
 * larger values land nearer the top, and the tests pin corners and centres because a flipped sign
 * or a wrong extent shows there first.
 */
#include "color/scopes/video_scope_geometry.hpp"

#include <gtest/gtest.h>

namespace qel::color {
namespace {

namespace G = VideoScopeGeometry;
// Width and height differ so that swapping them changes the results.
constexpr ScopeSize kPlot{400, 300};

TEST(VideoScopeGeometry, Constants) {
  EXPECT_EQ(G::cieXRange, (G::ClosedRange{0.0, 0.8}));
  EXPECT_EQ(G::cieYRange, (G::ClosedRange{0.0, 0.9}));
  EXPECT_EQ(G::diamondExtent, 1.25);
}

TEST(VideoScopeGeometry, WaveformY) {
  struct Case {
    double code;
    double height;
    int maximum;
    double y;
  };
  // The height is (1 - code / maximum) × height. A maximum of zero or below gives the bottom edge
  // instead of a division by zero. Codes above the maximum are not clamped: 300 of 255 lands above
  // the plot.
  const Case cases[] = {
      {0, 300, 1023, 300}, {1023, 300, 1023, 0}, {255, 200, 255, 0},  {127.5, 200, 255, 100},
      {500, 300, 0, 300},  {0, 300, 0, 300},     {100, 300, -5, 300}, {300, 100, 255, 100 * (1 - 300.0 / 255)},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(G::waveformY(c.code, c.height, c.maximum), c.y)
        << c.code << " of " << c.maximum << " in " << c.height;
  }
}

TEST(VideoScopeGeometry, PlotPoints) {
  struct Case {
    const char* name;
    ScopePoint point;
    ScopePoint expected;
  };
  // The diamond's vertical axis spans twice the horizontal one, ±2.5 against ±1.25.
  const Case cases[] = {
      {"vectorscope centre", G::vectorscopePoint(0, 0, kPlot), {200, 150}},
      {"vectorscope corner", G::vectorscopePoint(-0.5, 0.5, kPlot), {0, 0}},
      {"vectorscope far corner", G::vectorscopePoint(0.5, -0.5, kPlot), {400, 300}},
      {"cie origin", G::ciePoint(0, 0, kPlot), {0, 300}},
      {"cie window corner", G::ciePoint(0.8, 0.9, kPlot), {400, 0}},
      {"cie D65", G::ciePoint(0.3127, 0.329, kPlot), {0.3127 / 0.8 * 400, (1 - 0.329 / 0.9) * 300}},
      {"diamond centre", G::diamondPoint(0, 0, kPlot), {200, 150}},
      {"diamond corner", G::diamondPoint(-1.25, 2.5, kPlot), {0, 0}},
      {"diamond far corner", G::diamondPoint(1.25, -2.5, kPlot), {400, 300}},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(c.point.x, c.expected.x, 1e-9) << c.name;
    EXPECT_NEAR(c.point.y, c.expected.y, 1e-9) << c.name;
  }
}

TEST(VideoScopeGeometry, Chroma) {
  struct Case {
    double r, g, b, kr, kb;
    double cb, cr;
  };
  // Cb is (B - Y) / (2 × (1 - Kb)). Pure red has Y = 0.2126, so Cb is -0.2126 / 1.8556, about
  // -0.115.
  const Case cases[] = {
      {0.5, 0.5, 0.5, 0.2126, 0.0722, 0, 0},  // grey has no chroma
      {1, 1, 1, 0.2627, 0.0593, 0, 0},
      {1, 0, 0, 0.2126, 0.0722, -0.2126 / (2 * 0.9278), 0.5},  // pure red: Cr at its maximum
      {0, 0, 1, 0.2126, 0.0722, 0.5, -0.0722 / (2 * 0.7874)},  // pure blue: Cb at its maximum
  };
  for (const Case& c : cases) {
    const auto [cb, cr] = G::chroma(c.r, c.g, c.b, c.kr, c.kb);
    EXPECT_NEAR(cb, c.cb, 1e-12);
    EXPECT_NEAR(cr, c.cr, 1e-12);
  }
}

}  // namespace
}  // namespace qel::color
