/*
 * Tests the path from luma values to a waveform picture. level() turns a normalised value into a
 * code, counts() gathers the codes of sampled points in a grid of columns by levels, intensity()
 * maps a count to a brightness, and image() folds the grid into rows along a ScopeAxis. Grid and
 * image both keep the cells of one column together, so an index is the column times the column
 * length plus the position. Tests of counts() pass a callback as the picture, while tests of
 * image() fill a grid by hand.
 */
#include "color/scopes/scope_luma_histogram.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qel::color {
namespace {

namespace L = ScopeLumaHistogram;
using Grid = std::vector<std::uint32_t>;

// Widens the column before multiplying, to match the column-first layout of the grid. Neither
// argument is checked, so both must be within the grid.
std::uint32_t at(const Grid& grid, int column, int level) {
  return grid[static_cast<std::size_t>(column) * L::levels + static_cast<std::size_t>(level)];
}

// Leaves marks, black and white unset, as the image tests depend only on the code range.
ScopeAxis codeAxis(int minimum, int maximum) {
  ScopeAxis axis;
  axis.name = "Code";
  axis.minimumCode = minimum;
  axis.maximumCode = maximum;
  return axis;
}

TEST(ScopeLumaHistogram, GridShape) {
  EXPECT_EQ(L::columns, 256);
  EXPECT_EQ(L::levels, 1024);
  EXPECT_EQ(L::gridSize, 262144u);
}

TEST(ScopeLumaHistogram, Level) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    int depth;
    int level;
  };
  // Scaling is by 255 below 10 bits and by 1023 from 10 bits up, then rounded: 0.5 gives 127.5 and
  // so 128, and 64 / 1023 at depth 9 gives 15.95 and so 16. NaN counts as 0, and infinities end at
  // the nearest limit. 3e38 is finite, but its product with 1023 exceeds the float range.
  const Case cases[] = {
      {1.0f, 8, 255},    {1.0f, 10, 1023}, {940.0f / 1023.0f, 10, 940},
      {-0.1f, 8, 0},     {-0.1f, 10, 0},   {1.2f, 8, 255},
      {1.2f, 10, 1023},  {0.5f, 8, 128},   {0.0f, 12, 0},
      {1.0f, 12, 1023},  {NAN, 8, 0},      {NAN, 10, 0},
      {inf, 8, 255},     {inf, 10, 1023},  {-inf, 10, 0},
      {3e38f, 10, 1023}, {-3e38f, 8, 0},   {64.0f / 1023.0f, 9, 16},
  };
  for (const Case& c : cases) EXPECT_EQ(L::level(c.value, c.depth), c.level) << c.value << " at " << c.depth;
}

// A code divided by 255 or 1023 is rarely exact in float and may scale back to just under itself.
// Rounding keeps the code, where truncation could lose one.
TEST(ScopeLumaHistogram, LevelKeepsCodesExact) {
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(L::level(static_cast<float>(code) / 255.0f, 8), code);
  }
  for (int code = 0; code < 1024; ++code) {
    EXPECT_EQ(L::level(static_cast<float>(code) / 1023.0f, 10), code);
  }
}

TEST(ScopeLumaHistogram, ColumnsOfAWidePicture) {
  // Each column covers 1920 / 256 = 7.5 pixels, so columns take 8 and 7 points by turns.
  const Grid grid = L::counts(1920, 1, 8, 1, 1, [](int, int) { return 0.5f; });
  EXPECT_EQ(at(grid, 0, 128), 8u);    // x = 0 ... 7
  EXPECT_EQ(at(grid, 255, 128), 7u);  // x = 1913 ... 1919
  // The total shows that no point is dropped or counted twice at a column border.
  std::uint64_t total = 0;
  for (const std::uint32_t count : grid) total += count;
  EXPECT_EQ(total, 1920u);
}

TEST(ScopeLumaHistogram, ColumnOfANarrowPicture) {
  // x × 256 / width: x = 99 of 100 lands in column 253.
  const Grid grid = L::counts(100, 1, 10, 1, 1, [](int x, int) { return x == 99 ? 1.0f : 0.0f; });
  EXPECT_EQ(at(grid, 253, 1023), 1u);
  EXPECT_EQ(at(grid, 0, 0), 1u);
  EXPECT_EQ(at(grid, 2, 0), 1u);  // x = 1
  // A narrow picture leaves gaps: x = 1 goes to 1 × 256 / 100 = 2, so no point reaches column 1.
  EXPECT_EQ(at(grid, 1, 0), 0u);
}

TEST(ScopeLumaHistogram, VisitsEachPointOnceInRowOrder) {
  std::vector<std::pair<int, int>> visits;
  // The callback returns y as an 8-bit code, so the level in the grid tells which row a point came
  // from. The x step is 3 and the y step is 2.
  const Grid grid = L::counts(7, 5, 8, 3, 2, [&](int x, int y) {
    visits.emplace_back(x, y);
    return static_cast<float>(y) / 255.0f;
  });
  const std::vector<std::pair<int, int>> expected{{0, 0}, {3, 0}, {6, 0}, {0, 2}, {3, 2},
                                                  {6, 2}, {0, 4}, {3, 4}, {6, 4}};
  EXPECT_EQ(visits, expected);
  EXPECT_EQ(at(grid, 0, 2), 1u);            // (0, 2)
  EXPECT_EQ(at(grid, 3 * 256 / 7, 4), 1u);  // (3, 4)
  EXPECT_EQ(at(grid, 6 * 256 / 7, 0), 1u);  // (6, 0)
}

TEST(ScopeLumaHistogram, StepsBelowOneCountAsOne) {
  int calls = 0;
  // A step of 0 would never advance and a negative one would run backwards. Taken as 1, they visit
  // all 4 × 3 = 12 points.
  L::counts(4, 3, 8, 0, -5, [&](int, int) {
    ++calls;
    return 0.0f;
  });
  EXPECT_EQ(calls, 12);
}

TEST(ScopeLumaHistogram, EmptyPictureGivesZeroGridWithoutSampling) {
  for (const auto& [w, h] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{-3, 5}}) {
    int calls = 0;
    const Grid grid = L::counts(w, h, 10, 1, 1, [&](int, int) {
      ++calls;
      return 1.0f;
    });
    // Even without a picture the grid has its full size, so readers can index it without a special
    // case.
    EXPECT_EQ(grid, Grid(L::gridSize, 0));
    EXPECT_EQ(calls, 0);
  }
}

TEST(ScopeLumaHistogram, EightBitLeavesUpperLevelsEmpty) {
  // At a width of 256 the column equals x, and so does the level, which puts the four rows of each
  // column on the diagonal.
  const Grid grid = L::counts(256, 4, 8, 1, 1, [](int x, int) { return static_cast<float>(x) / 255.0f; });
  for (int c = 0; c < L::columns; ++c) {
    EXPECT_EQ(at(grid, c, c), 4u);
    // Probes levels 256, 353 and so on up to 935 instead of all 768 upper levels.
    for (int level = 256; level < L::levels; level += 97) EXPECT_EQ(at(grid, c, level), 0u);
  }
}

TEST(ScopeLumaHistogram, HugeStepsDoNotOverflow) {
  int calls = 0;
  // One step passes the end in both directions, which leaves the point (0, 0). Rounding up with
  // (width + step - 1) / step in int would overflow here.
  L::counts(std::numeric_limits<int>::max(), 2, 8, std::numeric_limits<int>::max(), std::numeric_limits<int>::max(),
            [&](int x, int y) {
              EXPECT_EQ(x, 0);
              EXPECT_EQ(y, 0);
              ++calls;
              return 0.0f;
            });
  EXPECT_EQ(calls, 1);
}

TEST(ScopeLumaHistogram, Intensity) {
  struct Case {
    std::uint32_t count;
    std::uint32_t peak;
    double floor;
    double expected;
  };
  // The brightness is floor + (1 - floor) × log(1 + count) / log(1 + peak), with the peak at least
  // 8. A count of 0 stays at 0 and does not get the floor. In the last case, adding 1 in 32 bits
  // would wrap to 0 before the logarithm.
  const Case cases[] = {
      {0, 100, 0.22, 0},
      {1, 1, 0, std::log(2.0) / std::log(9.0)},  // the peak is raised to 8
      {8, 1, 0, 1},
      {100, 100, 0.22, 1},
      {200, 100, 0.22, 1},  // capped
      {1, 1000, 0.22, 0.22 + 0.78 * std::log(2.0) / std::log(1001.0)},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0.5, 1},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(L::intensity(c.count, c.peak, c.floor), c.expected) << c.count << "/" << c.peak;
  }
  EXPECT_NEAR(L::intensity(1, 1, 0), 0.315, 0.001);
}

TEST(ScopeLumaHistogram, ImageRejectsBadInput) {
  const Grid grid(L::gridSize, 1);
  EXPECT_TRUE(L::image(grid, codeAxis(0, 1023), 0).empty());
  EXPECT_TRUE(L::image(grid, codeAxis(0, 1023), -4).empty());
  EXPECT_TRUE(L::image(Grid(L::gridSize - 1, 1), codeAxis(0, 1023), 10).empty());
  // An empty but well-formed grid is not bad input: it gives a full image of 256 × 10 cells, all
  // zero.
  EXPECT_EQ(L::image(Grid(L::gridSize, 0), codeAxis(0, 1023), 10), std::vector<float>(2560, 0.0f));
}

TEST(ScopeLumaHistogram, ImageOfOneRowCollectsEveryLevel) {
  Grid grid(L::gridSize, 0);
  grid[0 * 1024 + 0] = 3;
  grid[0 * 1024 + 1023] = 5;
  grid[7 * 1024 + 500] = 8;
  // With a height of 1, all levels of a column share one row, so counts from both ends of the axis
  // must be added before the brightness is computed.
  const std::vector<float> image = L::image(grid, codeAxis(0, 1023), 1);
  ASSERT_EQ(image.size(), 256u);
  EXPECT_FLOAT_EQ(image[0], 1.0f);  // 3 + 5 = 8 is the peak
  EXPECT_FLOAT_EQ(image[7], 1.0f);
  EXPECT_EQ(image[1], 0.0f);
}

TEST(ScopeLumaHistogram, ImageRowsFollowTheAxis) {
  Grid grid(L::gridSize, 0);
  grid[0 * 1024 + 0] = 1;     // bottom row
  grid[1 * 1024 + 1023] = 8;  // top row
  grid[2 * 1024 + 512] = 2;   // 512 / 1023 × 10 = 5.005 → row 5
  grid[3 * 1024 + 51] = 4;    // 0.4985 → row 0
  grid[3 * 1024 + 52] = 4;    // 0.5083 → row 1
  const int height = 11;
  const std::vector<float> image = L::image(grid, codeAxis(0, 1023), height);
  ASSERT_EQ(image.size(), 256u * height);
  // Row 0 is the bottom of the picture, so rows rise with the code.
  const auto cell = [&](int c, int r) { return image[static_cast<std::size_t>(c * height + r)]; };
  const double floor = 0.22;
  // The largest cell holds 8, hence the divisor log(9).
  const auto expected = [&](double count) {
    return static_cast<float>(floor + (1 - floor) * std::min(std::log(1 + count) / std::log(9.0), 1.0));
  };
  EXPECT_FLOAT_EQ(cell(0, 0), expected(1));
  EXPECT_FLOAT_EQ(cell(1, 10), 1.0f);
  EXPECT_FLOAT_EQ(cell(2, 5), expected(2));
  EXPECT_FLOAT_EQ(cell(3, 0), expected(4));
  EXPECT_FLOAT_EQ(cell(3, 1), expected(4));
  int occupied = 0;
  for (const float v : image) occupied += v > 0 ? 1 : 0;
  // The five filled levels land in five different cells, so a larger number would mean that counts
  // were spread over several rows.
  EXPECT_EQ(occupied, 5);
  for (const float v : image) EXPECT_TRUE(v == 0 || v >= 0.22f);
}

TEST(ScopeLumaHistogram, ImageOfAnEightBitAxisIgnoresHigherLevels) {
  Grid grid(L::gridSize, 0);
  grid[5 * 1024 + 235] = 2;
  grid[5 * 1024 + 600] = 1000;  // above the axis: never read
  // With 256 rows on an axis of 0 to 255, each level has its own row. The count of 1000 must not
  // raise the peak either, or the brightness at 235 would fall below 0.22 + 0.78 × 0.5 = 0.61.
  const std::vector<float> image = L::image(grid, codeAxis(0, 255), 256);
  EXPECT_FLOAT_EQ(image[5 * 256 + 235], static_cast<float>(0.22 + 0.78 * std::log(3.0) / std::log(9.0)));
  float brightest = 0;
  for (const float v : image) brightest = std::max(brightest, v);
  EXPECT_LT(brightest, 1.0f);  // the peak is 2, raised to 8
}

TEST(ScopeLumaHistogram, ImageOfAFlatAxisPutsEverythingInRowZero) {
  Grid grid(L::gridSize, 0);
  grid[9 * 1024 + 0] = 9;
  // ScopeAxis::fraction() gives 0 on a span of zero, which corresponds to the bottom row.
  ScopeAxis flat = codeAxis(0, 0);
  const std::vector<float> image = L::image(grid, flat, 4);
  EXPECT_FLOAT_EQ(image[9 * 4 + 0], 1.0f);
  EXPECT_EQ(image[9 * 4 + 1], 0.0f);

  // A negative maximum still reads level 0.
  flat.maximumCode = -20;
  EXPECT_FLOAT_EQ(L::image(grid, flat, 4)[9 * 4], 1.0f);
}

TEST(ScopeLumaHistogram, ImageClampsLevelsBelowTheAxisMinimum) {
  Grid grid(L::gridSize, 0);
  // ScopeAxis::fraction() does not clamp and gives (10 - 64) / 876, about -0.06, for this level,
  // yet the row index must not go below 0.
  grid[0 * 1024 + 10] = 8;   // below a minimum of 64: row 0
  grid[0 * 1024 + 940] = 8;  // at the maximum: top row
  const std::vector<float> image = L::image(grid, codeAxis(64, 940), 3);
  EXPECT_FLOAT_EQ(image[0], 1.0f);
  EXPECT_EQ(image[1], 0.0f);
  EXPECT_FLOAT_EQ(image[2], 1.0f);
}

TEST(ScopeLumaHistogram, ImageSumsCellsBeyondThirtyTwoBits) {
  Grid grid(L::gridSize, 0);
  // In 32 bits the four counts would wrap to 2^32 - 4, and column 1 would become the peak. Its
  // brightness below 1 shows that the sum is wider.
  for (int level = 0; level < 4; ++level) grid[static_cast<std::size_t>(level)] = 0xFFFFFFFFu;
  grid[1024 + 0] = 0xFFFFFFFFu;
  const std::vector<float> image = L::image(grid, codeAxis(0, 1023), 1);
  EXPECT_FLOAT_EQ(image[0], 1.0f);  // 4 × (2^32 - 1) is the peak
  EXPECT_LT(image[1], 1.0f);
  EXPECT_GT(image[1], 0.9f);
}

TEST(ScopeWaveformSnapshot, EqualityIncludesTheFlag) {
  const ScopeWaveformSnapshot a{.counts = Grid(L::gridSize, 1), .traceAvailable = true};
  ScopeWaveformSnapshot b = a;
  EXPECT_EQ(a, b);
  b.traceAvailable = false;
  EXPECT_NE(a, b);
  // Starting again from a makes the flags equal, so only the changed count can tell the two apart.
  b = a;
  b.counts[100] = 2;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qel::color
