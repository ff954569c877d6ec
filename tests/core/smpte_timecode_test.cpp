/*
 * Checks that timecode labels, running frame counts and media times convert into one another
 * correctly at five video frame rates, with and without drop-frame counting. Hand-worked tables
 * pin single conversions and the wrap at 24 hours, while two tests cover whole days: one adds
 * every count to midnight, the other walks from label to label. The walk steps with a small
 * reference that states the skipping rule without count arithmetic, so a mistake in the library's
 * formula cannot hide in the expected values. That reference is itself checked against the
 * hand-worked minute boundaries. The tests share helpers but no mutable state, so they can run in
 * any order.
 */
#include "core/smpte_timecode.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace qel::core {
namespace {

using platform::MediaTime;
using R = VideoFrameRate;

// Lets the tables use plain int literals. The casts reduce values modulo 256 before the
// constructor sees them, so a field of 256 would arrive as 0 and not be clamped; keep arguments
// within 0 to 255.
SMPTETimecode tc(int h, int m, int s, int f, R rate, bool drop = false) {
  return SMPTETimecode(static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(s),
                       static_cast<std::uint8_t>(f), rate, drop);
}

// A skipped drop-frame label: frame 0 or 1 at the start of a minute not
// divisible by ten.
bool isSkippedDropLabel(const SMPTETimecode& t) { return t.seconds == 0 && t.frames < 2 && t.minutes % 10 != 0; }

// The reference the drop-frame tests check against: the labelling rule
// stated as a walk from one label to the next, not as arithmetic on counts.
// When a minute not divisible by ten begins, drop-frame counting skips frame
// numbers 00-01 at 29.97 and 00-03 at 59.94; at other rates, or without the
// flag, every number is used.
std::uint8_t firstFrameOfMinute(R rate, bool drop, int minute) {
  // Minutes 0, 10, 20, 30, 40 and 50 drop nothing, which leaves 54 dropping minutes in an hour.
  if (!drop || minute % 10 == 0) return 0;
  switch (rate) {
    case R::fps30: return 2;
    case R::fps60: return 4;
    default: return 0;
  }
}

// Steps a copy of the label forward one frame, carrying from frames to seconds, minutes and hours,
// and returns as soon as a field does not overflow. Only a carry into a new minute reaches the
// drop-frame rule at the end. The incoming label must already be a valid one, because a skipped
// label is stepped like any other.
SMPTETimecode nextLabel(SMPTETimecode t) {
  // The limit is the nominal whole number of frames, 30 for 29.97, because labels count whole
  // frames and drop-frame counting corrects the drift by skipping numbers.
  if (++t.frames < rawValue(t.frameRate)) return t;
  t.frames = 0;
  if (++t.seconds < 60) return t;
  t.seconds = 0;
  if (++t.minutes == 60) {
    t.minutes = 0;
    t.hours = static_cast<std::uint8_t>((t.hours + 1) % 24);
  }
  // This has to follow the minute carry, since the rule depends on the minute being entered:
  // 00:00:59;29 enters minute 1 and gets frame 2, while 00:09:59;29 enters minute 10 and gets
  // frame 0.
  t.frames = firstFrameOfMinute(t.frameRate, t.isDropFrame, t.minutes);
  return t;
}

// Pins the two numbers a rate carries: the raw value used for labelling and the real frames per
// second. They differ for fps30 (29.97) and fps60 (59.94), the same two rates that are capable of
// drop-frame counting.
TEST(VideoFrameRate, RawValuesRatesAndNames) {
  struct Case {
    R rate;
    std::uint8_t raw;
    double fps;
    bool dropCapable;
    const char* name;
  };
  // The rows must stay in the order of allVideoFrameRates, because the loop compares the two by
  // index.
  const Case cases[] = {
      {R::fps24, 24, 24.0, false, "fps24"}, {R::fps25, 25, 25.0, false, "fps25"}, {R::fps30, 30, 29.97, true, "fps30"},
      {R::fps50, 50, 50.0, false, "fps50"}, {R::fps60, 60, 59.94, true, "fps60"},
  };
  // A fatal assertion, because the loop below indexes allVideoFrameRates by this table's size and
  // would read past its end if the table were longer.
  ASSERT_EQ(allVideoFrameRates.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(allVideoFrameRates[i], c.rate);
    EXPECT_EQ(rawValue(c.rate), c.raw);
    EXPECT_EQ(videoFrameRateFromRaw(c.raw), c.rate);
    EXPECT_EQ(framesPerSecond(c.rate), c.fps);
    EXPECT_EQ(isDropFrameCapable(c.rate), c.dropCapable);
    EXPECT_EQ(caseName(c.rate), c.name);
  }
  // Raw values must match exactly: 29 and 59, the real rates cut to whole numbers, give no rate
  // and are not rounded up to 30 and 60.
  for (int raw : {0, 23, 29, 48, 59, 120, 255}) {
    EXPECT_EQ(videoFrameRateFromRaw(static_cast<std::uint8_t>(raw)), std::nullopt) << raw;
  }
}

TEST(TimecodeError, Descriptions) {
  EXPECT_EQ(TimecodeError::invalidFormat("1:2").description(), "Invalid timecode format: 1:2");
  EXPECT_EQ(TimecodeError::unsupportedFrameRate(R::fps50).description(), "Unsupported frame rate: fps50");
  EXPECT_EQ(TimecodeError::outOfRange("25:00:00:00").description(), "Timecode out of range: 25:00:00:00");
}

// Out-of-range fields are pulled to their largest legal value, not wrapped. The limit for frames
// depends on the rate, so frame 40 becomes 24 at fps25 and 30 becomes 29 at fps30.
TEST(SMPTETimecode, ConstructorClampsEveryField) {
  EXPECT_EQ(tc(25, 70, 61, 40, R::fps25), tc(23, 59, 59, 24, R::fps25));
  EXPECT_EQ(tc(255, 255, 255, 255, R::fps60, true), tc(23, 59, 59, 59, R::fps60, true));
  EXPECT_EQ(tc(0, 0, 0, 30, R::fps30).frames, 29);
  EXPECT_TRUE(tc(23, 59, 59, 24, R::fps25).isValid());

  // isValid judges fields set directly, past the constructor.
  SMPTETimecode t = tc(23, 59, 59, 24, R::fps25);
  // The fields can be written freely after construction, so each check below breaks one field by
  // the smallest step past its limit while the others stay legal.
  t.frames = 25;
  EXPECT_FALSE(t.isValid());
  t = tc(0, 0, 0, 0, R::fps25);
  t.hours = 24;
  EXPECT_FALSE(t.isValid());
  t = tc(0, 0, 0, 0, R::fps25);
  t.minutes = 60;
  EXPECT_FALSE(t.isValid());
  t = tc(0, 0, 0, 0, R::fps25);
  t.seconds = 60;
  EXPECT_FALSE(t.isValid());
}

// Pins counts worked out by hand. A drop-frame count is the nominal count less two numbers for
// each dropping minute begun: ten minutes give 18,000 - 9 x 2 = 17,982, and an hour gives 108,000
// - 54 x 2 = 107,892. The same label 00:01:00 frame 2 therefore counts 1,800 with the flag and
// 1,802 without it.
TEST(SMPTETimecode, TotalFrames) {
  struct Case {
    SMPTETimecode label;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {tc(1, 0, 0, 0, R::fps25), 90'000},
      {tc(1, 0, 0, 0, R::fps24), 86'400},
      {tc(0, 0, 0, 0, R::fps30, true), 0},
      {tc(0, 0, 1, 0, R::fps30, true), 30},
      {tc(0, 0, 59, 29, R::fps30, true), 1'799},
      {tc(0, 1, 0, 2, R::fps30, true), 1'800},
      {tc(0, 1, 0, 2, R::fps30, false), 1'802},
      {tc(0, 10, 0, 0, R::fps30, true), 18'000 - 18},
      {tc(1, 0, 0, 0, R::fps30, true), 108'000 - 108},
      {tc(23, 59, 59, 29, R::fps30, true), 2'589'407},
      {tc(0, 1, 0, 0, R::fps60, true), 3'596},  // skipped: counts like 00:00:59;56
      {tc(23, 59, 59, 59, R::fps60), 5'183'999},
  };
  for (const auto& c : cases) EXPECT_EQ(c.label.totalFrames(), c.expected) << c.label.description();
}

TEST(SMPTETimecode, FromTotalFramesWrapsAtADay) {
  struct Case {
    std::uint64_t count;
    R rate;
    bool drop;
    SMPTETimecode expected;
  };
  // Counts of a day or more lose their whole days first. For example, 90,061 at fps25 is 3,602
  // seconds and 11 frames, or 01:00:02:11. The row with the largest 64-bit count takes its
  // expected label from the function itself, so it pins the reduction by whole days and not the
  // label's fields.
  const Case cases[] = {
      {25ULL * 86'400, R::fps25, false, tc(0, 0, 0, 0, R::fps25)},
      {1'799, R::fps30, false, tc(0, 0, 59, 29, R::fps30)},
      {1'799, R::fps30, true, tc(0, 0, 59, 29, R::fps30, true)},
      {1'800, R::fps30, true, tc(0, 1, 0, 2, R::fps30, true)},  // 00:01:00;00 and ;01 are skipped
      {90'061, R::fps25, false, tc(1, 0, 2, 11, R::fps25)},
      {24ULL * 86'400 + 24ULL * 3'661 + 5, R::fps24, false, tc(1, 1, 1, 5, R::fps24)},
      {std::numeric_limits<std::uint64_t>::max(), R::fps60, false,
       SMPTETimecode::fromTotalFrames(std::numeric_limits<std::uint64_t>::max() % (60ULL * 86'400), R::fps60, false)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SMPTETimecode::fromTotalFrames(c.count, c.rate, c.drop), c.expected) << c.count;
  }
}

// The expected labels take hours, minutes and seconds from the elapsed whole seconds, and the
// frame from the remaining fraction times the real rate, rounded down. At 3,661.5 seconds and
// fps25 that is 01:01:01 and floor(0.5 x 25) = 12. This differs from labelling a running frame
// count, which would drift from the clock at 29.97.
TEST(SMPTETimecode, FromTime) {
  struct Case {
    MediaTime time;
    R rate;
    SMPTETimecode expected;
  };
  // The last row is 1,000 days, 4 seconds and 2 ticks at 90,000 ticks a second; the two ticks are
  // far less than a frame, so the label is exactly 00:00:04:00.
  const Case cases[] = {
      {MediaTime(36'615, 10), R::fps25, tc(1, 1, 1, 12, R::fps25)},
      {MediaTime(36'615, 10), R::fps30, tc(1, 1, 1, 14, R::fps30)},  // floor(3661.5 × 29.97 mod 29.97)
      {MediaTime(1, 2), R::fps60, tc(0, 0, 0, 29, R::fps60)},        // floor(0.5 × 59.94)
      {MediaTime(0, 1), R::fps24, tc(0, 0, 0, 0, R::fps24)},
      {MediaTime(86'399'999, 1'000), R::fps50, tc(23, 59, 59, 49, R::fps50)},
      // Past a day the label wraps at 24 hours.
      {MediaTime(86'400 + 3'661, 1), R::fps25, tc(1, 1, 1, 0, R::fps25)},
      {MediaTime(86'400LL * 90'000 * 1'000 + 90'000 * 4 + 2, 90'000), R::fps25, tc(0, 0, 4, 0, R::fps25)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SMPTETimecode::fromTime(c.time, c.rate, false), c.expected) << c.time.value << "/" << c.time.timescale;
  }
  EXPECT_TRUE(SMPTETimecode::fromTime(MediaTime(36'615, 10), R::fps30, true).isDropFrame);
}

// Negative, non-numeric and zero-timescale times fall back to midnight. Equality compares every
// field, so this also requires the fallback to keep the requested rate and drop flag.
TEST(SMPTETimecode, FromTimeGivesMidnightForTimesWithoutALabel) {
  const MediaTime times[] = {
      MediaTime(-1, 1),
      MediaTime(std::numeric_limits<std::int64_t>::min(), 1),
      MediaTime::invalid(),
      MediaTime::positiveInfinity(),
      MediaTime::negativeInfinity(),
      MediaTime::indefinite(),
      MediaTime(5, 0),
  };
  for (const auto& time : times) {
    EXPECT_EQ(SMPTETimecode::fromTime(time, R::fps30, true), tc(0, 0, 0, 0, R::fps30, true));
  }
}

TEST(SMPTETimecode, FromTimeOfHugeTimesStaysWithinADay) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The scales run from whole seconds to the largest timescale, so the same tick value covers both
  // an enormous number of days and a much shorter time.
  for (std::int32_t scale : {1, 600, 90'000, std::numeric_limits<std::int32_t>::max()}) {
    const auto t = SMPTETimecode::fromTime(MediaTime(max, scale), R::fps60, false);
    EXPECT_TRUE(t.isValid());
    // The whole seconds are exact: the time of day of the largest time.
    const std::int64_t ticksPerDay = 86'400LL * scale;
    // Stays in integers because a double cannot hold the largest 64-bit value exactly and would
    // shift the seconds. At scale 1 the result is 55,807, which is 15:30:07. The frame number is
    // left to isValid.
    const std::int64_t secondOfDay = (max % ticksPerDay) / scale;
    EXPECT_EQ(t.hours, secondOfDay / 3600) << scale;
    EXPECT_EQ(t.minutes, secondOfDay % 3600 / 60) << scale;
    EXPECT_EQ(t.seconds, secondOfDay % 60) << scale;
  }
}

TEST(SMPTETimecode, DescriptionUsesSemicolonForDropFrame) {
  EXPECT_EQ(tc(1, 2, 3, 4, R::fps30).description(), "01:02:03:04");
  EXPECT_EQ(tc(1, 2, 3, 4, R::fps30, true).description(), "01:02:03;04");
  EXPECT_EQ(tc(23, 59, 59, 59, R::fps60).description(), "23:59:59:59");
  EXPECT_EQ(tc(0, 0, 0, 0, R::fps24).description(), "00:00:00:00");
}

// Order and equality answer different questions here. Two labels with the same count but different
// fields are neither less nor greater, yet not equal, so code that treats "not less either way" as
// equality, as ordered containers do, would merge them.
TEST(SMPTETimecode, OrderingByCountEqualityByFields) {
  const auto drop = tc(0, 1, 0, 2, R::fps30, true);  // 1800
  const auto plain = tc(0, 1, 0, 0, R::fps30);       // 1800
  EXPECT_FALSE(drop < plain);
  EXPECT_FALSE(drop > plain);
  EXPECT_TRUE(drop <= plain);
  EXPECT_TRUE(drop >= plain);
  EXPECT_NE(drop, plain);
  EXPECT_LT(tc(0, 0, 59, 29, R::fps30, true), drop);
  EXPECT_GT(tc(0, 0, 0, 1, R::fps60), tc(0, 0, 0, 0, R::fps24));

  // The third element repeats the first field for field, so the set keeps two entries; the equal
  // count of the other two labels does not merge them.
  std::unordered_set<SMPTETimecode> set{drop, plain, tc(0, 1, 0, 2, R::fps30, true)};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(std::hash<SMPTETimecode>{}(drop), std::hash<SMPTETimecode>{}(tc(0, 1, 0, 2, R::fps30, true)));
}

TEST(SMPTETimecode, AddingPlainLabelsMatchesFromTotalFrames) {
  struct Case {
    SMPTETimecode start;
    std::uint64_t count;
    SMPTETimecode expected;
  };
  const Case cases[] = {
      {tc(0, 0, 59, 29, R::fps30), 1, tc(0, 1, 0, 0, R::fps30)},
      {tc(23, 59, 59, 24, R::fps25), 1, tc(0, 0, 0, 0, R::fps25)},
      {tc(1, 2, 3, 4, R::fps24), 0, tc(1, 2, 3, 4, R::fps24)},
      {tc(0, 0, 0, 0, R::fps50), 50ULL * 86'400 * 3 + 51, tc(0, 0, 1, 1, R::fps50)},
      // With the drop flag at fps60 the next minute begins at frame 4.
      {tc(0, 0, 59, 59, R::fps60, true), 1, tc(0, 1, 0, 4, R::fps60, true)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.start.adding(c.count), c.expected) << c.start.description();
}

// Starts at the last label of the day and adds the largest 64-bit count, so a plain sum of the two
// counts would overflow before being reduced to a day.
TEST(SMPTETimecode, AddingNeverOverflowsAndWrapsAtADay) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (R rate : allVideoFrameRates) {
    const auto start = tc(23, 59, 59, rawValue(rate) - 1, rate);
    const std::uint64_t day = 86'400ULL * rawValue(rate);
    // (day − 1 + max) mod day, worked out without overflowing.
    const std::uint64_t expectedCount = (day - 1 + max % day) % day;
    EXPECT_EQ(start.adding(max), SMPTETimecode::fromTotalFrames(expectedCount, rate, false)) << caseName(rate);
  }
  const auto dropEnd = tc(23, 59, 59, 29, R::fps30, true);
  // The nominal day of 2,592,000 frames less two numbers in each of 54 dropping minutes an hour: 2
  // x 54 x 24 = 2,592.
  const std::uint64_t dropDay = 2'589'408;
  const auto wrapped = dropEnd.adding(max);
  EXPECT_TRUE(wrapped.isValid());
  EXPECT_EQ(wrapped.totalFrames(), (dropDay - 1 + max % dropDay) % dropDay);
  EXPECT_EQ(dropEnd.adding(1), tc(0, 0, 0, 0, R::fps30, true));
}

TEST(SMPTETimecode, AddingAtDropFrameNeverNamesASkippedLabel) {
  // Adding nothing to a drop-frame label gives the label back.
  EXPECT_EQ(tc(0, 1, 0, 2, R::fps30, true).adding(0), tc(0, 1, 0, 2, R::fps30, true));
  EXPECT_EQ(tc(0, 0, 59, 29, R::fps30, true).adding(1), tc(0, 1, 0, 2, R::fps30, true));
  EXPECT_EQ(tc(0, 9, 59, 29, R::fps30, true).adding(1), tc(0, 10, 0, 0, R::fps30, true));
  EXPECT_EQ(tc(0, 10, 0, 0, R::fps30, true).adding(1), tc(0, 10, 0, 1, R::fps30, true));
  // A skipped label given to the constructor counts as its predecessor, and
  // adding relabels it properly.
  EXPECT_EQ(tc(0, 1, 0, 0, R::fps30, true).adding(0), tc(0, 0, 59, 28, R::fps30, true));

  // Every minute boundary of a day: the first label of the minute survives
  // adding nothing and follows the last label of the minute before.
  for (int h = 0; h < 24; ++h) {
    for (int m = 0; m < 60; ++m) {
      // Every minute outside the tenth ones begins at frame 2, so building it with frame 0 would
      // name a skipped label and the round trip would fail.
      const auto first = tc(h, m, 0, m % 10 == 0 ? 0 : 2, R::fps30, true);
      ASSERT_EQ(first.adding(0), first) << first.description();
      // Midnight has no earlier minute within the day, and going back would need hour -1. The wrap
      // into midnight is checked separately.
      if (h == 0 && m == 0) continue;
      const auto previous = m == 0 ? tc(h - 1, 59, 59, 29, R::fps30, true) : tc(h, m - 1, 59, 29, R::fps30, true);
      ASSERT_EQ(previous.adding(1), first) << first.description();
    }
  }
}

// Adding to midnight makes the added number the expected count, so every count of the day must
// come back unchanged. A formula that gave two counts the same label would fail for one of them.
TEST(SMPTETimecode, DropFrameLabellingIsTheInverseOfTheCountOverAWholeDay) {
  const auto midnight = tc(0, 0, 0, 0, R::fps30, true);
  const std::uint64_t dropDay = 2'589'408;
  for (std::uint64_t count = 0; count < dropDay; ++count) {
    const auto label = midnight.adding(count);
    // One combined condition, with a fatal failure inside, stops at the first bad count instead of
    // reporting up to 2.5 million of them. The count alone is not enough: a skipped label counts
    // like a real one, so it has to be ruled out by name.
    if (label.totalFrames() != count || !label.isValid() || isSkippedDropLabel(label)) {
      FAIL() << "count " << count << " labelled " << label.description();
    }
  }
  EXPECT_EQ(midnight.adding(dropDay - 1), tc(23, 59, 59, 29, R::fps30, true));
  EXPECT_EQ(midnight.adding(dropDay), midnight);
}

TEST(SMPTETimecode, LabelsAcrossMinutesAndTheEndOfTheDay) {
  struct Case {
    SMPTETimecode label;
    std::uint64_t count;
    SMPTETimecode next;  // the label one frame later
  };
  // Counts follow from the minutes dropped so far. At fps30, 00:09:59;29 is 17,999 - 9 x 2 =
  // 17,981; at fps60 four numbers go each time, so 00:09:59;59 is 35,999 - 9 x 4 = 35,963. The
  // rows at fps24, fps25 and fps50 with the flag set expect the same counts as without it.
  const Case cases[] = {
      // 29.97 drop-frame: 00 and 01 skipped but at each tenth minute.
      {tc(0, 0, 59, 29, R::fps30, true), 1'799, tc(0, 1, 0, 2, R::fps30, true)},
      {tc(0, 9, 59, 29, R::fps30, true), 17'981, tc(0, 10, 0, 0, R::fps30, true)},
      {tc(0, 10, 59, 29, R::fps30, true), 19'781, tc(0, 11, 0, 2, R::fps30, true)},
      {tc(23, 59, 59, 29, R::fps30, true), 2'589'407, tc(0, 0, 0, 0, R::fps30, true)},
      // 59.94 drop-frame: 00 to 03 skipped but at each tenth minute.
      {tc(0, 0, 59, 59, R::fps60, true), 3'599, tc(0, 1, 0, 4, R::fps60, true)},
      {tc(0, 9, 59, 59, R::fps60, true), 35'963, tc(0, 10, 0, 0, R::fps60, true)},
      {tc(0, 59, 59, 59, R::fps60, true), 215'783, tc(1, 0, 0, 0, R::fps60, true)},
      {tc(1, 0, 59, 59, R::fps60, true), 219'383, tc(1, 1, 0, 4, R::fps60, true)},
      {tc(23, 59, 59, 59, R::fps60, true), 5'178'815, tc(0, 0, 0, 0, R::fps60, true)},
      // Without the flag, and at the rates without drop-frame counting even
      // with it, every number is used.
      {tc(0, 0, 59, 29, R::fps30), 1'799, tc(0, 1, 0, 0, R::fps30)},
      {tc(23, 59, 59, 29, R::fps30), 2'591'999, tc(0, 0, 0, 0, R::fps30)},
      {tc(0, 0, 59, 59, R::fps60), 3'599, tc(0, 1, 0, 0, R::fps60)},
      {tc(23, 59, 59, 59, R::fps60), 5'183'999, tc(0, 0, 0, 0, R::fps60)},
      {tc(0, 0, 59, 23, R::fps24, true), 1'439, tc(0, 1, 0, 0, R::fps24, true)},
      {tc(23, 59, 59, 23, R::fps24), 2'073'599, tc(0, 0, 0, 0, R::fps24)},
      {tc(23, 59, 59, 23, R::fps24, true), 2'073'599, tc(0, 0, 0, 0, R::fps24, true)},
      {tc(0, 0, 59, 24, R::fps25, true), 1'499, tc(0, 1, 0, 0, R::fps25, true)},
      {tc(23, 59, 59, 24, R::fps25), 2'159'999, tc(0, 0, 0, 0, R::fps25)},
      {tc(23, 59, 59, 24, R::fps25, true), 2'159'999, tc(0, 0, 0, 0, R::fps25, true)},
      {tc(0, 0, 59, 49, R::fps50, true), 2'999, tc(0, 1, 0, 0, R::fps50, true)},
      {tc(23, 59, 59, 49, R::fps50), 4'319'999, tc(0, 0, 0, 0, R::fps50)},
      {tc(23, 59, 59, 49, R::fps50, true), 4'319'999, tc(0, 0, 0, 0, R::fps50, true)},
  };
  // Each row is tested in both directions and by two ways of stepping, the reference and
  // adding(1), so a failure shows which conversion disagrees.
  for (const auto& c : cases) {
    const auto rate = c.label.frameRate;
    const bool drop = c.label.isDropFrame;
    EXPECT_EQ(nextLabel(c.label), c.next) << c.label.description();  // the reference agrees
    EXPECT_EQ(c.label.totalFrames(), c.count) << c.label.description();
    EXPECT_EQ(SMPTETimecode::fromTotalFrames(c.count, rate, drop), c.label) << c.label.description();
    // After the day's last label, the count of a whole day wraps to midnight.
    EXPECT_EQ(SMPTETimecode::fromTotalFrames(c.count + 1, rate, drop), c.next) << c.label.description();
    EXPECT_EQ(c.label.adding(1), c.next) << c.label.description();
  }
}

TEST(SMPTETimecode, EveryLabelOfADayRoundTripsItsCount) {
  // Walk a whole day label by label at every rate, with and without the
  // flag: the n-th label counts n and n labels it, and the walk returns to
  // midnight after exactly one day's count.
  struct Case {
    R rate;
    bool drop;
    std::uint64_t framesPerDay;
  };
  // A plain day is 86,400 seconds times the raw rate. Drop-frame counting takes away 2,592 at
  // fps30 and twice that, 5,184, at fps60.
  const Case cases[] = {
      {R::fps24, false, 2'073'600}, {R::fps24, true, 2'073'600},  {R::fps25, false, 2'160'000},
      {R::fps25, true, 2'160'000},  {R::fps30, false, 2'592'000}, {R::fps30, true, 2'589'408},
      {R::fps50, false, 4'320'000}, {R::fps50, true, 4'320'000},  {R::fps60, false, 5'184'000},
      {R::fps60, true, 5'178'816},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << caseName(c.rate) << (c.drop ? " drop" : ""));
    // Carries the flag as well as the rate, because the walk ends by comparing labels field by
    // field and would miss a midnight with a different flag.
    const auto midnight = tc(0, 0, 0, 0, c.rate, c.drop);
    auto label = midnight;
    std::uint64_t count = 0;
    // The body must run before the condition is tested, since the walk starts on the very label
    // that ends it.
    do {
      if (label.totalFrames() != count || SMPTETimecode::fromTotalFrames(count, c.rate, c.drop) != label) {
        FAIL() << "count " << count << " label " << label.description() << " counts " << label.totalFrames()
               << ", labelled " << SMPTETimecode::fromTotalFrames(count, c.rate, c.drop).description();
      }
      label = nextLabel(label);
      ++count;
    } while (label != midnight && count <= c.framesPerDay);
    EXPECT_EQ(count, c.framesPerDay);
    EXPECT_EQ(SMPTETimecode::fromTotalFrames(count, c.rate, c.drop), midnight);
  }
}

}  // namespace
}  // namespace qel::core
