/*
 * Checks the value types of the drawing: colours as hex text, tool names, strokes as JSON, and the
 * rules that bound and thin a stroke's points. The tests share no state and need no room or clock;
 * each feeds literal values in and compares exact results. Two sets of tool names run through
 * them: raw values, used in a stroke's own JSON, and wire names, which differ for some tools and
 * are refused where a raw value is expected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include <nlohmann/json.hpp>

#include "conference/drawing/stroke_data.hpp"
#include "conference/drawing/stroke_points.hpp"

namespace qel::conference {
namespace drawing_model_test {

using platform::Json;

// Negative and NaN components become 0 and those above 1 become 255. A quarter gives 63.75,
// rounded to 64, hence the alpha "40".
TEST(StrokeColorHex, ComponentsAreClampedScaledAndRoundedHalfAwayFromZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    StrokeColor color;
    bool alpha;
    std::string expected;
  };
  for (const auto& [color, alpha, expected] : {
           Case{{1, 0.5f, 0, 1}, false, "#FF8000"},  // 127.5 rounds up
           Case{{-0.2f, 1.7f, nan, 0.25f}, true, "#00FF0040"},
           Case{{0, 0, 1, 0.5f}, true, "#0000FF80"},
           Case{StrokeColor::yellow, false, "#FFFF00"},
       }) {
    EXPECT_EQ(color.hexString(alpha), expected);
  }
}

// Reading is strict: a parser that skipped spaces or took a sign would accept " #FF8000" or
// "#+F8000". The last text has full-width letters, which are several bytes each and not hex
// digits.
TEST(StrokeColorHex, ReadsSixOrEightDigitsOfEitherCaseAndNothingElse) {
  const float half = 128.0f / 255.0f;
  EXPECT_EQ(StrokeColor::fromHex("#ff8000"), (StrokeColor{1, half, 0, 1}));
  EXPECT_EQ(StrokeColor::fromHex("#FF800080"), (StrokeColor{1, half, 0, half}));
  for (const auto* text :
       {"FF8000", "#FFF", "#FF80001", "#GG8000", " #FF8000", "#+F8000", "##FF8000", "#", "", "#FF8000 ", "#ＦＦ8000"}) {
    EXPECT_FALSE(StrokeColor::fromHex(text)) << text;
  }
  // What is written reads back as k/255, alpha 1 when it was left out.
  const StrokeColor written{0.3f, 0.6f, 0.9f, 0.7f};
  // A component does not come back as 0.9 but as the nearest k/255, so the full round trip is
  // compared as text, which no longer changes.
  const auto opaque = StrokeColor::fromHex(written.hexString(false));
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->a, 1);
  EXPECT_EQ(opaque->g, std::round(0.6f * 255.0f) / 255.0f);
  EXPECT_EQ(StrokeColor::fromHex(written.hexString(true))->hexString(true), written.hexString(true));
}

// Arrow and line share the wire name "line", so a wire name alone cannot give the tool back; only
// raw values are read. "rect" is refused for that reason: the raw value is "rectangle".
TEST(DrawingToolNames, RawValuesWireNamesAndTransience) {
  struct Case {
    DrawingTool tool;
    std::string raw;
    std::string wire;
    bool transient;
  };
  for (const auto& [tool, raw, wire, transient] : {
           Case{DrawingTool::pen, "pen", "pen", false},
           Case{DrawingTool::line, "line", "line", false},
           Case{DrawingTool::arrow, "arrow", "line", false},
           Case{DrawingTool::rectangle, "rectangle", "rect", false},
           Case{DrawingTool::circle, "circle", "circle", false},
           Case{DrawingTool::eraser, "eraser", "eraser", false},
           Case{DrawingTool::pointer, "pointer", "pointer", true},
           Case{DrawingTool::laser, "laser", "laser", true},
       }) {
    EXPECT_EQ(rawValue(tool), raw);
    EXPECT_EQ(wireName(tool), wire);
    EXPECT_EQ(isTransient(tool), transient) << raw;
    EXPECT_EQ(drawingToolFromRawValue(raw), tool);
  }
  for (const auto* text : {"Pen", "rect", "", "pen "}) EXPECT_FALSE(drawingToolFromRawValue(text)) << text;
}

// The arrow is chosen because its raw and wire names differ, and the timestamp because it does not
// fit in 32 bits: a wrong name or a narrowed field would break the round trip.
StrokeData sampleStroke() {
  return StrokeData{"6F9619FF-8B86-D011-B42D-00C04FC964FF",
                    "ed",
                    {{0.25f, 0.5f, 1}, {0.75f, 0.125f, 0.5f}},
                    StrokeColor::blue,
                    3,
                    DrawingTool::arrow,
                    1'700'000'000'123};
}

TEST(StrokeDataValue, EqualityCoversEveryFieldTheTimestampIncluded) {
  auto later = sampleStroke();
  later.timestampMilliseconds += 1;
  EXPECT_NE(sampleStroke(), later);
  EXPECT_EQ(sampleStroke(), sampleStroke());
}

TEST(StrokeDataValue, OwnJsonCodingRoundTripsAndRequiresEveryKey) {
  const auto json = sampleStroke().toJson();
  EXPECT_EQ(json.at("tool"), "arrow");
  EXPECT_EQ(json.at("color"), (Json{{"r", 0.0}, {"g", 0.0}, {"b", 1.0}, {"a", 1.0}}));
  EXPECT_EQ(StrokeData::fromJson(json), sampleStroke());

  // Each key is removed from an otherwise valid object, so a refusal can come only from its
  // absence; no field falls back to a default.
  for (const auto* key : {"id", "authorId", "points", "color", "width", "tool", "timestampMilliseconds"}) {
    auto missing = json;
    missing.erase(key);
    EXPECT_FALSE(StrokeData::fromJson(missing)) << key;
  }
  struct Case {
    const char* key;
    Json value;
  };
  // Every key is present but one value is wrong: a wire name, wrong case, a boolean as number, a
  // width beyond the range of float, a fractional timestamp, a point with only x and y, a colour
  // without alpha.
  for (const auto& [key, value] :
       {Case{"tool", "rect"}, Case{"tool", "Pen"}, Case{"width", true}, Case{"width", 1e39},
        Case{"timestampMilliseconds", 1.5}, Case{"points", Json::array({{{"x", 0}, {"y", 0}}})},
        Case{"color", {{"r", 0}, {"g", 0}, {"b", 0}}}}) {
    auto changed = json;
    changed[key] = value;
    EXPECT_FALSE(StrokeData::fromJson(changed)) << key << " " << value.dump();
  }
}

// The middle point (0.1, 0.9) lies outside the expected rectangle and must not widen it. The first
// point is to the right of the last, so the origin is the smaller coordinate and the size stays
// positive. One point gives a rectangle of size zero, no points give none.
TEST(StrokeDataValue, EndpointBoundsSpanTheFirstAndLastPointOnly) {
  StrokeData stroke = sampleStroke();
  stroke.points = {{0.75f, 0.25f, 1}, {0.1f, 0.9f, 1}, {0.25f, 0.75f, 1}};
  EXPECT_EQ(stroke.endpointBounds(), (NormalizedRect{0.25f, 0.25f, 0.5f, 0.5f}));
  stroke.points = {{0.5f, 0.5f, 1}};
  EXPECT_EQ(stroke.endpointBounds(), (NormalizedRect{0.5f, 0.5f, 0, 0}));
  stroke.points.clear();
  EXPECT_FALSE(stroke.endpointBounds());
}

// Sampling picks index 999 × i / 255 in whole numbers: 0, 3, 7 and so on up to 999, so the first
// and last points survive. Exactly 256 points are still kept as they are.
TEST(StrokePointRules, LimitDoublesOneKeepsUpTo256AndSamplesMore) {
  EXPECT_TRUE(limitStrokePoints(std::span<const int>()).empty());
  EXPECT_EQ(limitStrokePoints(std::span<const int>({7})), (std::vector<int>{7, 7}));
  std::vector<int> indexes(1000);
  std::iota(indexes.begin(), indexes.end(), 0);
  EXPECT_EQ(limitStrokePoints(std::span<const int>(indexes.data(), 256)).size(), 256u);
  const auto sampled = limitStrokePoints(std::span<const int>(indexes));
  ASSERT_EQ(sampled.size(), 256u);
  for (std::size_t i = 0; i < sampled.size(); ++i) EXPECT_EQ(sampled[i], int(999 * i / 255));
  EXPECT_EQ(sampled.back(), 999);

  struct Case {
    int count;
    std::vector<int> kept;
  };
  // Thinning keeps the first point, those at odd indexes and the last. Of 40 points that is 1 +
  // 20, as the last index, 39, is odd already; of 21 it is 1 + 10 + 1 = 12.
  for (const auto& [count, kept] : {Case{3, {0, 1, 2}}, Case{4, {0, 1, 3}}, Case{5, {0, 1, 3, 4}},
                                    Case{6, {0, 1, 3, 5}}, Case{7, {0, 1, 3, 5, 6}}}) {
    EXPECT_EQ(thinStrokePoints(std::span<const int>(indexes.data(), std::size_t(count))), kept) << count;
  }
  EXPECT_EQ(thinStrokePoints(std::span<const int>(indexes.data(), 40)).size(), 21u);
  EXPECT_EQ(thinStrokePoints(std::span<const int>(indexes.data(), 21)).size(), 12u);
}

}  // namespace drawing_model_test
}  // namespace qel::conference
