/*
 * Tests the conversion between frame counts and hour, minute, second and frame labels, including
 * drop-frame, and the JSON and text forms of those values. components() turns a count into a label
 * and wraps it into one day, while frameNumber() goes back and saturates at the 64-bit limit.
 * timecode() builds on the same arithmetic: it turns the time since an anchor into frames and
 * moves the anchor's label by that many. Extreme inputs appear throughout, because every step has
 * to avoid integer overflow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "capture/decklink/decklink_embedded_timecode_mode.hpp"
#include "capture/decklink/decklink_timecode_components.hpp"
#include "capture/decklink/decklink_timecode_math.hpp"
#include "core/smpte_timecode.hpp"
#include "platform/data/wire_enum_json.hpp"

namespace qel::capture {
namespace {

namespace tc = DeckLinkTimecodeMath;
using platform::MediaTime;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Drop-frame at 29.97 skips two labels each minute except every tenth. Ten minutes therefore hold
// 18000 - 18 = 17982 frames, an hour 6 * 17982 = 107892 and a day 24 * 107892 = 2589408, which
// wraps to zero. At 59.94 four labels are skipped and the counts double. Without drop-frame, 17982
// / 30 is 599 seconds and 12 frames, or 00:09:59:12.
TEST(DeckLinkTimecodeMathTest, ComponentsOfFrameCounts) {
  struct Case {
    std::int64_t frame, n, d;
    bool drop;
    const char* text;
  };
  // Where drop-frame has no effect the text uses a colon before the frames, so the result must
  // also clear its drop flag and not just skip nothing.
  const Case cases[] = {
      {1799, 30000, 1001, true, "00:00:59;29"},
      {1800, 30000, 1001, true, "00:01:00;02"},
      {17982, 30000, 1001, true, "00:10:00;00"},
      {107892, 30000, 1001, true, "01:00:00;00"},
      {2589408, 30000, 1001, true, "00:00:00;00"},
      {-1, 30000, 1001, true, "23:59:59;29"},
      {3599, 60000, 1001, true, "00:00:59;59"},
      {3600, 60000, 1001, true, "00:01:00;04"},
      {5178816, 60000, 1001, true, "00:00:00;00"},
      {1800, 30000, 1001, false, "00:01:00:00"},
      {17982, 30000, 1001, false, "00:09:59:12"},
      // Drop-frame applies at 30/1 when asked; at other rates it never takes
      // effect.
      {1800, 30, 1, true, "00:01:00;02"},
      {1800, 25, 1, true, "00:01:12:00"},
      {1800, 24000, 1001, true, "00:01:15:00"},
      {-1, 25, 1, false, "23:59:59:24"},
      // Counts of any size wrap into the day.
      {kMax, 30000, 1001, true, nullptr},
      {kMin, 30000, 1001, true, nullptr},
      {kMax, kMax, 1, false, nullptr},
      {kMin, kMax, kMax, true, nullptr},
      {12345, kMax, 1, false, "00:00:00:12345"},
      // A rate term below 1 gives zero timecode.
      {1800, 0, 1, true, "00:00:00:00"},
      {1800, 1, 0, true, "00:00:00:00"},
      {1800, -30, -1, true, "00:00:00:00"},
  };
  for (const auto& c : cases) {
    const auto components = tc::components(c.frame, c.n, c.d, c.drop);
    const std::string where = std::to_string(c.frame) + " at " + std::to_string(c.n) + "/" + std::to_string(c.d);
    // The extreme counts have no expected text; for them only the range and the round trip below
    // are checked.
    if (c.text != nullptr) EXPECT_EQ(components.text(), c.text) << where;
    EXPECT_GE(components.hours, 0) << where;
    EXPECT_LT(components.hours, 24) << where;
    EXPECT_GE(components.frames, 0) << where;
    // The round trip starts from the label, not the count, because a count outside the day does
    // not come back: -1 returns as the last frame of the day. It also holds for rate terms below
    // 1, where both directions give zero.
    EXPECT_EQ(tc::components(tc::frameNumber(components, c.n, c.d), c.n, c.d, c.drop), components) << where;
  }
}

// The drop flag comes from the components, not from a parameter. For 00:01:00;02 at 29.97 the
// plain count is 60 * 30 + 2 = 1802, less the two labels skipped in minute one, which gives 1800.
// The skipped label 00:01:00;00 gives 1800 - 2 = 1798 by the same sum.
TEST(DeckLinkTimecodeMathTest, FrameNumbersOfComponents) {
  struct Case {
    DeckLinkTimecodeComponents components;
    std::int64_t n, d, frame;
  };
  const Case cases[] = {
      {{0, 1, 0, 2, true}, 30000, 1001, 1800},
      {{0, 1, 0, 4, true}, 60000, 1001, 3600},
      {{1, 0, 0, 0, false}, 25, 1, 90000},
      // Negative fields count as zero.
      {{-5, 1, -3, -7, false}, 30, 1, 1800},
      {{-1, -1, -1, -1, true}, 30000, 1001, 0},
      // A skipped label counts like the frame before it, never below zero.
      {{0, 0, 0, 0, true}, 30000, 1001, 0},
      {{0, 1, 0, 0, true}, 30000, 1001, 1798},
      // Far outside a day the count saturates instead of overflowing.
      {{kMax, kMax, kMax, kMax, true}, 30000, 1001, kMax},
      {{0, 0, 0, kMax, false}, kMax, 1, kMax},
      {{0, 0, 1, kMax, false}, 1, 1, kMax},
      {{kMax, 0, 0, 0, false}, kMax, 1, kMax},
      {{1, 2, 3, 4, true}, 0, 1, 0},
      {{1, 2, 3, 4, true}, 30, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tc::frameNumber(c.components, c.n, c.d), c.frame)
        << c.components.text() << " at " << c.n << "/" << c.d;
  }
}

// Getting every count back also shows that no two frames of the day share a label.
TEST(DeckLinkTimecodeMathTest, ConversionsInvertOverAWholeDay) {
  struct Rate {
    std::int64_t n, d;
    bool drop;
    std::int64_t framesPerDay;
  };
  for (const Rate rate : {Rate{30000, 1001, true, 2589408}, Rate{60000, 1001, true, 5178816},
                          Rate{30, 1, false, 2592000}}) {
    std::int64_t failures = 0;
    // Stops after five failures, since a systematic error would otherwise print millions of lines.
    for (std::int64_t frame = 0; frame < rate.framesPerDay && failures < 5; ++frame) {
      const auto components = tc::components(frame, rate.n, rate.d, rate.drop);
      if (tc::frameNumber(components, rate.n, rate.d) != frame) {
        ADD_FAILURE() << "frame " << frame << " at " << rate.n << "/" << rate.d << " gave " << components.text();
        ++failures;
      }
    }
    // The first count past the day must start again at zero, which confirms framesPerDay as the
    // exact length of the day.
    EXPECT_EQ(tc::components(rate.framesPerDay, rate.n, rate.d, rate.drop).text(),
              rate.drop ? "00:00:00;00" : "00:00:00:00");
  }
}

// Checks two separate implementations against each other, so a change to the drop-frame rule in
// just one of them fails here.
TEST(DeckLinkTimecodeMathTest, DropFrameLabelsAgreeWithTheCoreTimecodeForAWholeDay) {
  std::int64_t failures = 0;
  for (std::int64_t frame = 0; frame < 2589408 && failures < 5; ++frame) {
    const auto ours = tc::components(frame, 30000, 1001, true);
    const auto core =
        core::SMPTETimecode::fromTotalFrames(static_cast<std::uint64_t>(frame), core::VideoFrameRate::fps30, true);
    // Field by field for every frame (the texts are made of them), and the
    // texts themselves once a minute.
    const bool same = ours.hours == core.hours && ours.minutes == core.minutes && ours.seconds == core.seconds &&
                      ours.frames == core.frames && ours.dropFrame == core.isDropFrame;
    // The limit is 2 and not 0 because a minute that drops labels begins at ;02; testing for frame
    // 0 would leave the text of those minutes unchecked.
    if (!same || (ours.seconds == 0 && ours.frames <= 2 && ours.text() != core.description())) {
      ADD_FAILURE() << "frame " << frame << ": " << ours.text() << " vs " << core.description();
      ++failures;
    }
  }
}

// The time since the anchor is multiplied by the rate, rounded to whole frames and added to the
// anchor's own count. One second at 30000/1001 is 29.97 frames, so 30 are added. At 4 fps, 1.125 s
// against an anchor of 1 s is half a frame and gives 1, while 0.875 s gives -1 and wraps to
// 23:59:59:03. The anchor's drop flag carries over to the result.
TEST(DeckLinkTimecodeMathTest, TimecodeAtAPresentationTime) {
  const DeckLinkTimecodeComponents tenHoursDrop{10, 0, 0, 0, true};
  const DeckLinkTimecodeComponents midnight{0, 0, 0, 0, false};
  struct Case {
    MediaTime at;
    std::int64_t anchorMicroseconds;
    DeckLinkTimecodeComponents anchor;
    std::uint32_t n, d;
    const char* text;  // nullptr: none
  };
  // Times that are not finite, a negative anchor and a zero rate term give no timecode at all,
  // unlike components(), which answers a bad rate with zero.
  const Case cases[] = {
      // One second after the anchor: 29.97 frames, rounded to 30.
      {MediaTime(2'000'000, 1'000'000), 1'000'000, tenHoursDrop, 30000, 1001, "10:00:01;00"},
      {MediaTime(3, 1), 2'000'000, midnight, 30000, 1001, "00:00:01:00"},
      // Half a frame (at 4 fps) rounds away from zero, either way.
      {MediaTime(1125, 1000), 1'000'000, midnight, 4, 1, "00:00:00:01"},
      {MediaTime(875, 1000), 1'000'000, midnight, 4, 1, "23:59:59:03"},
      // Before the anchor wraps below midnight.
      {MediaTime(0, 1), 1'000'000, midnight, 25, 1, "23:59:59:00"},
      {MediaTime(5, 1), 5'000'000, tenHoursDrop, 30000, 1001, "10:00:00;00"},
      {MediaTime::invalid(), 0, midnight, 25, 1, nullptr},
      {MediaTime::indefinite(), 0, midnight, 25, 1, nullptr},
      {MediaTime::positiveInfinity(), 0, midnight, 25, 1, nullptr},
      {MediaTime::negativeInfinity(), 0, midnight, 25, 1, nullptr},
      {MediaTime(1, 1), -1, midnight, 25, 1, nullptr},
      {MediaTime(1, 1), 0, midnight, 0, 1, nullptr},
      {MediaTime(1, 1), 0, midnight, 25, 0, nullptr},
      // Frame counts beyond 64 bits, or an anchor whose count overflows the
      // sum, give none.
      {MediaTime(kMax, 1), 0, midnight, 4294967295u, 1, nullptr},
      {MediaTime(kMax / 1000, 1000), 0, {0, 0, 0, kMax, false}, 1000, 1, nullptr},
      {MediaTime(kMin, 1), kMax, midnight, 4294967295u, 1, nullptr},
  };
  for (const auto& c : cases) {
    const auto result = tc::timecode(c.at, c.anchorMicroseconds, c.anchor, c.n, c.d);
    if (c.text == nullptr) {
      // The streamed text is evaluated only when the expectation fails, and result holds a value
      // in exactly that case.
      EXPECT_FALSE(result.has_value()) << c.at.value << "/" << c.at.timescale << ": " << result->text();
    } else {
      ASSERT_TRUE(result.has_value()) << c.at.value << "/" << c.at.timescale;
      EXPECT_EQ(result->text(), c.text) << c.at.value << "/" << c.at.timescale;
    }
  }
}

// text() neither wraps nor clamps, so out-of-range fields stay visible. The minus sign counts
// towards the two characters, which is why -1 gets no extra zero.
TEST(DeckLinkTimecodeComponentsTest, TextPadsToTwoDigitsAndPrintsLargerValuesInFull) {
  EXPECT_EQ((DeckLinkTimecodeComponents{10, 0, 0, 0, false}).text(), "10:00:00:00");
  EXPECT_EQ((DeckLinkTimecodeComponents{0, 1, 0, 2, true}).text(), "00:01:00;02");
  EXPECT_EQ((DeckLinkTimecodeComponents{123, 4, 5, 678, false}).text(), "123:04:05:678");
  EXPECT_EQ((DeckLinkTimecodeComponents{-1, 0, 0, 0, false}).text(), "-1:00:00:00");
}

TEST(DeckLinkTimecodeComponentsTest, JsonRoundTripsWithExactlyTheFiveMembers) {
  // kMax has no exact double representation, so it survives only if the frames are written and
  // read as an integer.
  const DeckLinkTimecodeComponents value{23, 59, 58, kMax, true};
  const platform::Json json = value.toJson();
  // The size together with the five lookups rules out additional members as well as missing ones.
  EXPECT_EQ(json.size(), 5u);
  for (const char* key : {"hours", "minutes", "seconds", "frames", "dropFrame"}) EXPECT_TRUE(json.contains(key));
  const auto text = platform::dumpJson(json);
  ASSERT_TRUE(text.has_value());
  const auto parsed = platform::parseJson(*text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(DeckLinkTimecodeComponents::fromJson(*parsed), value);
}

// The kind tells the failures apart: an absent member, a null, a value of another type, and a
// number that is not a whole 64-bit integer. 9223372036854775808 is one above the largest such
// value. Booleans and numbers do not stand in for each other, and a root that is not an object is
// reported with an empty path.
TEST(DeckLinkTimecodeComponentsTest, JsonRefusesWhatIsNotTheFiveTypedMembers) {
  using Kind = platform::JsonError::Kind;
  struct Case {
    const char* text;
    Kind kind;
    const char* path;
  };
  const Case cases[] = {
      {R"({"hours":1,"minutes":2,"seconds":3,"dropFrame":false})", Kind::keyNotFound, "frames"},
      {R"({"hours":1,"minutes":2,"seconds":3,"frames":4,"dropFrame":null})", Kind::valueNotFound, "dropFrame"},
      {R"({"hours":true,"minutes":2,"seconds":3,"frames":4,"dropFrame":false})", Kind::typeMismatch, "hours"},
      {R"({"hours":1,"minutes":2,"seconds":3,"frames":4,"dropFrame":0})", Kind::typeMismatch, "dropFrame"},
      {R"({"hours":1,"minutes":2,"seconds":3,"frames":9223372036854775808,"dropFrame":false})", Kind::dataCorrupted,
       "frames"},
      {R"({"hours":1,"minutes":-99999999999999999999,"seconds":3,"frames":4,"dropFrame":false})",
       Kind::dataCorrupted, "minutes"},
      {R"({"hours":1,"minutes":2,"seconds":3.5,"frames":4,"dropFrame":false})", Kind::dataCorrupted, "seconds"},
      {R"({"hours":"1","minutes":2,"seconds":3,"frames":4,"dropFrame":false})", Kind::typeMismatch, "hours"},
      {R"([1,2,3,4,false])", Kind::typeMismatch, ""},
  };
  for (const auto& c : cases) {
    const auto json = platform::parseJson(c.text);
    // The text itself must parse, so that the refusal below comes from fromJson() and not from the
    // parser.
    ASSERT_TRUE(json.has_value()) << c.text;
    const auto read = DeckLinkTimecodeComponents::fromJson(*json);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().kind, c.kind) << c.text;
    EXPECT_EQ(read.error().path, c.path) << c.text;
  }
}

// The stored text and the displayed title are the same string, so changing a title for display
// would break this test.
TEST(DeckLinkEmbeddedTimecodeModeTest, TextsAreExactAndCaseSensitive) {
  const std::pair<DeckLinkEmbeddedTimecodeMode, const char*> modes[] = {
      {DeckLinkEmbeddedTimecodeMode::off, "Off"},
      {DeckLinkEmbeddedTimecodeMode::rp188, "RP188"},
      {DeckLinkEmbeddedTimecodeMode::vitc, "VITC"},
  };
  for (const auto& [mode, text] : modes) {
    EXPECT_EQ(platform::toWire(mode), text);
    EXPECT_EQ(title(mode), text);
    EXPECT_EQ(platform::fromWire<DeckLinkEmbeddedTimecodeMode>(text), mode);
    EXPECT_EQ(platform::readWireEnum<DeckLinkEmbeddedTimecodeMode>(platform::toJson(mode)), mode);
  }
  EXPECT_EQ(allDeckLinkEmbeddedTimecodeModes, platform::allWireCases<DeckLinkEmbeddedTimecodeMode>());
  // Near misses in letter case or spacing are refused, not normalised.
  for (const char* other : {"off", "rp188", "Vitc", " Off", ""}) {
    EXPECT_FALSE(platform::fromWire<DeckLinkEmbeddedTimecodeMode>(other).has_value()) << other;
    const auto read = platform::readWireEnum<DeckLinkEmbeddedTimecodeMode>(platform::Json(other), "mode");
    ASSERT_FALSE(read.has_value()) << other;
    EXPECT_EQ(read.error().kind, platform::JsonError::Kind::dataCorrupted) << other;
  }
  // A value that is not text is a type mismatch, whereas unknown text, as in the loop above,
  // counts as corrupted data.
  EXPECT_EQ(platform::readWireEnum<DeckLinkEmbeddedTimecodeMode>(platform::Json(1)).error().kind,
            platform::JsonError::Kind::typeMismatch);
}

}  // namespace
}  // namespace qel::capture
