/*
 * Pins the tables and arithmetic behind the encoder settings: wire texts, per-mode limits, output
 * sizes, HDR defaults and saturating rounding. Most tests walk a list of expected rows, and the
 * enum tables are also matched against allWireCases so that a new or moved case is noticed. The
 * numeric tests concentrate on the edges, where a plain conversion would wrap or be undefined. The
 * keyframe interval shows the same halves-away rounding and upper limit that the last test checks
 * directly.
 */
#include "core/encoder_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/encoder_hdr_metadata.hpp"
#include "core/saturating_round.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum_json.hpp"

namespace qel::core {
namespace {

using platform::allWireCases;
using platform::fromWire;
using platform::toWire;

TEST(EncoderSettings, RawValuesAreExactAndCaseSensitive) {
  EXPECT_EQ(toWire(RateControl::crf), "crf");
  EXPECT_EQ(toWire(EncodingPreset::quality), "quality");
  EXPECT_EQ(toWire(EncoderBehaviorMode::lowLatency), "low-latency");
  EXPECT_EQ(toWire(OutputResolution::dci2k), "2K DCI");
  EXPECT_EQ(fromWire<EncoderBehaviorMode>("fidelity"), EncoderBehaviorMode::fidelity);
  // The wire text of a resolution is its display name, capitals and spaces included, so rewording
  // a label would also change stored data.
  EXPECT_EQ(fromWire<OutputResolution>("Source"), OutputResolution::sourceNative);
  EXPECT_EQ(fromWire<OutputResolution>("source"), std::nullopt);
  EXPECT_EQ(fromWire<EncoderBehaviorMode>("lowLatency"), std::nullopt);
  EXPECT_EQ(fromWire<RateControl>("CBR"), std::nullopt);
}

TEST(EncoderSettings, JsonIsTheRawValueText) {
  EXPECT_EQ(platform::toJson(EncodingPreset::speed), platform::Json("speed"));
  EXPECT_EQ(platform::readWireEnum<RateControl>(platform::Json("vbr")), RateControl::vbr);
  auto unknown = platform::readWireEnum<RateControl>(platform::Json("abr"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, platform::JsonError::Kind::dataCorrupted);
  auto number = platform::readWireEnum<EncoderBehaviorMode>(platform::Json(1));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().kind, platform::JsonError::Kind::typeMismatch);
}

TEST(EncoderBehaviorModeTable, ColumnsInTableOrder) {
  struct Row {
    EncoderBehaviorMode mode;
    const char* displayName;
    const char* shortName;
    std::int64_t maxFrameDelay;
    std::int64_t pending;
    double seconds;
  };
  // The number of pending frames does not grow with the frame delay: balanced allows 3, the two
  // outer modes 2.
  const Row rows[] = {
      {EncoderBehaviorMode::lowLatency, "Low Latency", "Latency", 0, 2, 1.5},
      {EncoderBehaviorMode::balanced, "Balanced", "Balanced", 2, 3, 2.0},
      {EncoderBehaviorMode::fidelity, "Fidelity", "Fidelity", 4, 2, 3.0},
  };
  const auto all = allWireCases<EncoderBehaviorMode>();
  // Has to stop the test on a mismatch, because the loop below indexes rows by the size of the
  // other list.
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(toWire(row.mode)));
    EXPECT_EQ(all[i], row.mode);
    EXPECT_EQ(displayName(row.mode), row.displayName);
    EXPECT_EQ(shortName(row.mode), row.shortName);
    EXPECT_EQ(maxFrameDelayCount(row.mode), row.maxFrameDelay);
    EXPECT_EQ(suggestedMaxPendingFrames(row.mode), row.pending);
    EXPECT_EQ(keyframeIntervalSeconds(row.mode), row.seconds);
  }
}

TEST(EncoderBehaviorModeTable, KeyframeIntervalFromFrameRate) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    EncoderBehaviorMode mode;
    double frameRate;
    std::int64_t expected;
  };
  // The interval is the frame rate times the mode's seconds, rounded and kept at 1 or more. A rate
  // that is zero, negative or not finite gives the result of 25 frames per second, so balanced
  // yields 2.0 x 25 = 50. The largest double is still finite and is therefore used; its product
  // overflows to infinity, which saturates.
  const Case cases[] = {
      {EncoderBehaviorMode::balanced, 29.97, 60},   // 59.94 rounds up
      {EncoderBehaviorMode::lowLatency, 25.0, 38},  // 37.5: halves away from zero
      {EncoderBehaviorMode::fidelity, 60.0, 180},
      {EncoderBehaviorMode::lowLatency, 0.1, 1},  // 0.15 rounds to 0, raised to 1
      {EncoderBehaviorMode::balanced, 0.0, 50},
      {EncoderBehaviorMode::balanced, -30.0, 50},
      {EncoderBehaviorMode::balanced, nan, 50},
      {EncoderBehaviorMode::balanced, inf, 50},
      // Far outside any real stream: saturates instead of overflowing.
      {EncoderBehaviorMode::fidelity, std::numeric_limits<double>::max(), std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frameRate);
    EXPECT_EQ(keyframeInterval(c.mode, c.frameRate), c.expected);
  }
}

TEST(OutputResolutionTable, NamesAndDimensions) {
  struct Row {
    OutputResolution resolution;
    const char* name;
    OutputDimensions size;
  };
  const Row rows[] = {
      {OutputResolution::sourceNative, "Source", {1280, 720}}, {OutputResolution::hd1080p, "1080p", {1920, 1080}},
      {OutputResolution::dci2k, "2K DCI", {2048, 1080}},       {OutputResolution::uhd, "UHD", {3840, 2160}},
      {OutputResolution::dci4k, "4K DCI", {4096, 2160}},
  };
  const auto all = allWireCases<OutputResolution>();
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(all[i], rows[i].resolution);
    EXPECT_EQ(displayName(rows[i].resolution), rows[i].name);
    // 1280 x 720 stands for the source size. Only sourceNative passes it through; the fixed
    // resolutions ignore it.
    EXPECT_EQ(dimensions(rows[i].resolution, 1280, 720), rows[i].size);
  }
}

TEST(EncoderHDRMetadata, DefaultsCarryTheMasterAndTheirPrimaries) {
  // Both defaults share the first four and the last two numbers; only the six between them differ.
  const EncoderHDRMetadata bt2020{1000, 400, 1000, 50, 8500, 39850, 6550, 2300, 35400, 14600, 15635, 16450};
  const EncoderHDRMetadata p3{1000, 400, 1000, 50, 13250, 34500, 7500, 3000, 34000, 16000, 15635, 16450};
  EXPECT_EQ(EncoderHDRMetadata::defaultBT2020(), bt2020);
  EXPECT_EQ(EncoderHDRMetadata::defaultDisplayP3(), p3);
  EXPECT_NE(EncoderHDRMetadata::defaultBT2020(), EncoderHDRMetadata::defaultDisplayP3());
  // Built once and shared.
  EXPECT_EQ(&EncoderHDRMetadata::defaultBT2020(), &EncoderHDRMetadata::defaultBT2020());
}

TEST(EncoderHDRMetadata, MaxMasteringLuminanceUnitsSaturates) {
  struct Case {
    std::uint32_t nits;
    std::uint32_t units;
  };
  // One nit is 10,000 units, so 429,497 nits would need 4,294,970,000, just above the 32-bit
  // maximum of 4,294,967,295. Wrapping would turn that very bright value into 2704 units.
  const Case cases[] = {
      {0, 0},
      {1000, 10'000'000},
      {429'496, 4'294'960'000},  // the largest maximum that fits
      {429'497, 4'294'967'295},
      {500'000, 4'294'967'295},
      {std::numeric_limits<std::uint32_t>::max(), 4'294'967'295},
  };
  for (const Case& c : cases) {
    EncoderHDRMetadata metadata;
    metadata.maxMasteringLuminance = c.nits;
    EXPECT_EQ(metadata.maxMasteringLuminanceUnits(), c.units) << c.nits;
  }
}

TEST(RoundedToInt64Saturating, RoundsHalvesAwayAndSaturates) {
  constexpr auto maxInt = std::numeric_limits<std::int64_t>::max();
  constexpr auto minInt = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double value;
    std::int64_t expected;
  };
  // Converting a double outside the integer's range is undefined in C++, so the limits must be
  // tested before the cast. They are not symmetric: -2^63 is a valid int64, while 2^63 is one too
  // many. The largest int64 has no exact double and rounds up to 2^63, so an upper check that
  // still admits that double would let it through. NaN compares false with everything and needs
  // its own result, 0.
  const Case cases[] = {
      {2.5, 3},
      {-2.5, -3},
      {2.49, 2},
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {9223372036854775808.0, maxInt},               // 2^63
      {-9223372036854775808.0, minInt},              // -2^63 fits exactly
      {-1e19, minInt},
      {std::numeric_limits<double>::infinity(), maxInt},
      {-std::numeric_limits<double>::infinity(), minInt},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(roundedToInt64Saturating(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace qel::core
