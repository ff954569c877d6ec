/*
 * Checks the message that carries a timecode label between programs. Labels enter as text with a
 * frame rate, as an SMPTE timecode or as JSON, and leave as display text, timecode or JSON.
 * Parsing text rejects labels that cannot exist at the given rate, while converting to a timecode
 * clamps fields instead. JSON decoding insists on the presence and type of the fields but ignores
 * unknown ones.
 */
#include "color/timecode_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace qel::color {
namespace {

// A view without a copy: the text must outlive the span. The calls below use it within one
// expression, so even a temporary string lives long enough.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(TimecodeMessageText, AcceptedLabels) {
  struct Case {
    std::string_view text;
    double rate;
    TimecodeMessage expected;
  };
  const auto ltc = TimecodeSource::ltc;
  // The rate is rounded to a whole number: 29.97 gives 30, 24.4 gives 24 and 24.5 gives 25. A
  // semicolon or dot before the frames marks drop-frame. Signs and extra leading zeros are
  // accepted as long as the value is in range, so -0 is 0. Drop-frame counting skips labels at the
  // start of each minute except every tenth, which is why 00:10:00;00 exists and 00:01:00 starts
  // at frame 2, or at frame 4 with 60.
  const Case cases[] = {
      {"01:02:03:04", 25, {1, 2, 3, 4, false, 25, ltc}},
      {"01::02:03:04", 25, {1, 2, 3, 4, false, 25, ltc}},  // empty pieces are dropped
      {":01:02:03:04:", 25, {1, 2, 3, 4, false, 25, ltc}},
      {"+1:-0:3:0004", 25, {1, 0, 3, 4, false, 25, ltc}},
      {"23:59:59:29", 29.97, {23, 59, 59, 29, false, 30, ltc}},
      {"00:01:00;02", 29.97, {0, 1, 0, 2, true, 30, ltc}},
      {"00:10:00;00", 29.97, {0, 10, 0, 0, true, 30, ltc}},
      {"00:01:01;00", 29.97, {0, 1, 1, 0, true, 30, ltc}},  // only second 0 skips labels
      {"00:01:00;04", 59.94, {0, 1, 0, 4, true, 60, ltc}},
      {"00:00:10.05", 30, {0, 0, 10, 5, true, 30, ltc}},
      {"00:00:00:23", 23.976, {0, 0, 0, 23, false, 24, ltc}},
      {"00:00:00:23", 24.4, {0, 0, 0, 23, false, 24, ltc}},
      {"00:00:00:24", 24.5, {0, 0, 0, 24, false, 25, ltc}},
      {"00:00:00:49", 50, {0, 0, 0, 49, false, 50, ltc}},
  };
  for (const auto& [text, rate, expected] : cases) {
    const auto message = TimecodeMessage::fromText(text, rate, ltc);
    // Must stop the test here, because the next lines dereference the result.
    ASSERT_TRUE(message.has_value()) << text << " at " << rate;
    EXPECT_EQ(*message, expected) << text << " at " << rate;
    EXPECT_EQ(message->type, "timecode");
  }
}

TEST(TimecodeMessageText, RejectedLabels) {
  struct Case {
    std::string_view text;
    double rate;
  };
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // Frames must stay below the rounded rate, so 25 at 25 fails. Hour 256 must be refused even
  // though it would become 0 if cut to eight bits. At rate 25 the dot alone rejects 00:00:10.05,
  // as it asks for drop-frame. The huge, infinite and NaN rates have to be caught before any
  // conversion to an integer, which C++ leaves undefined for them.
  const Case cases[] = {
      {"01:02:03", 25},
      {"01:02:03:04:05", 25},
      {"", 25},
      {"::::", 25},
      {"24:00:00:00", 25},
      {"00:60:00:00", 25},
      {"00:00:60:00", 25},
      {"00:00:00:30", 30},
      {"00:00:00:25", 25},
      {"-1:00:00:00", 25},
      {"00:00: 1:00", 25},
      {"256:00:00:00", 25},
      {"00:00:00:+", 25},
      {"0a:00:00:00", 25},
      {"+-1:00:00:00", 25},
      {"00:01:00;00", 29.97},
      {"00:01:00;01", 29.97},  // labels drop-frame counting skips
      {"00:01:00;03", 59.94},
      {"00:01:00;00", 59.94},
      {"00:00:10.05", 25},
      {"00:00:10;05", 24},  // drop-frame needs 30 or 60
      {"00:00:00:00", 48},
      {"00:00:00:00", 0},
      {"00:00:00:00", -25},
      {"00:00:00:00", 1e300},
      {"00:00:00:00", -1e300},
      {"00:00:00:00", kInfinity},
      {"00:00:00:00", std::numeric_limits<double>::quiet_NaN()},
  };
  for (const auto& [text, rate] : cases) {
    EXPECT_FALSE(TimecodeMessage::fromText(text, rate, TimecodeSource::software).has_value()) << text << " at " << rate;
  }
}

TEST(TimecodeMessage, DisplayText) {
  // Fields are padded to two digits but neither checked nor cut, so 255 seconds print in full.
  EXPECT_EQ((TimecodeMessage{0, 10, 0, 0, true, 30, TimecodeSource::ltc}.displayText()), "00:10:00;00");
  EXPECT_EQ((TimecodeMessage{1, 2, 3, 4, false, 25, TimecodeSource::ltc}.displayText()), "01:02:03:04");
  EXPECT_EQ((TimecodeMessage{100, 2, 255, 4, false, 25, TimecodeSource::ltc}.displayText()), "100:02:255:04");
}

TEST(TimecodeMessage, ConvertsToAndFromTimecodes) {
  const core::SMPTETimecode timecode(10, 20, 30, 15, core::VideoFrameRate::fps30, true);
  const TimecodeMessage message(timecode, TimecodeSource::vitc);
  EXPECT_EQ(message, (TimecodeMessage{10, 20, 30, 15, true, 30, TimecodeSource::vitc}));
  EXPECT_EQ(message.smpteTimecode(), timecode);

  // Out-of-range fields are clamped on the way back; unknown rates give nothing.
  const TimecodeMessage wild{30, 70, 80, 40, false, 25, TimecodeSource::ltc};
  // Each field falls to its own maximum: 23, 59, 59, and for frames the rate less one, 24.
  EXPECT_EQ(wild.smpteTimecode(), core::SMPTETimecode(23, 59, 59, 24, core::VideoFrameRate::fps25, false));
  // 48 and 0 match no supported frame rate, and there is no sensible one to clamp to.
  EXPECT_EQ((TimecodeMessage{1, 2, 3, 4, false, 48, TimecodeSource::ltc}.smpteTimecode()), std::nullopt);
  EXPECT_EQ((TimecodeMessage{1, 2, 3, 4, false, 0, TimecodeSource::ltc}.smpteTimecode()), std::nullopt);
  EXPECT_EQ((TimecodeMessage{1, 2, 3, 200, true, 60, TimecodeSource::ltc}.smpteTimecode()),
            core::SMPTETimecode(1, 2, 3, 59, core::VideoFrameRate::fps60, true));
}

TEST(TimecodeMessageJson, RoundTripsAndReadsTheDocumentedText) {
  const TimecodeMessage message{1, 2, 3, 4, false, 25, TimecodeSource::ltc};
  const auto bytes = message.encoded();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(TimecodeMessage::decode(*bytes), message);

  // Fixed text pins the key names. A round trip alone would still pass if encoder and decoder
  // agreed on a wrong name.
  const auto documented = TimecodeMessage::decode(bytesOf(
      R"({"type":"timecode","hours":1,"minutes":2,"seconds":3,"frames":4,"dropFrame":false,"frameRate":25,"source":"ltc"})"));
  ASSERT_TRUE(documented.has_value()) << documented.error().description();
  EXPECT_EQ(*documented, message);

  // Runs over all the sources the enum lists, so a new one is covered without touching this test.
  for (auto source : platform::allWireCases<TimecodeSource>()) {
    TimecodeMessage withSource = message;
    withSource.source = source;
    EXPECT_EQ(TimecodeMessage::decode(*withSource.encoded()), withSource);
  }
}

TEST(TimecodeMessageJson, DecodingIsStrictAboutPresenceAndTypes) {
  // Everything but the type, so that the first cases vary the type alone.
  const std::string good =
      R"("hours":1,"minutes":2,"seconds":3,"frames":4,"dropFrame":false,"frameRate":25,"source":"ltc")";
  struct Case {
    std::string text;
    bool decodes;
  };
  // The type must be present and not null, but its text is free. Values are not converted: "1" is
  // no number, 0 is no boolean, and 4.5 is no frame count. Numbers outside 0...255 fail, and the
  // source name is case-sensitive.
  const Case cases[] = {
      {"{\"type\":\"timecode\"," + good + "}", true},
      {"{\"type\":\"anything\"," + good + "}", true},  // the type is not checked
      {"{\"type\":\"timecode\",\"extra\":[1,2]," + good + "}", true},
      {"{" + good + "}", false},
      {"{\"type\":null," + good + "}", false},
      {R"({"type":"timecode","hours":1,"minutes":2,"seconds":3,"frames":4,"dropFrame":false,"frameRate":25})", false},
      {R"({"type":"timecode","hours":1,"minutes":2,"seconds":3,"frames":4,"dropFrame":false,"frameRate":25,"source":"LTC"})",
       false},
      {R"({"type":"timecode","hours":1,"minutes":2,"seconds":3,"frames":300,"dropFrame":false,"frameRate":25,"source":"ltc"})",
       false},
      {R"({"type":"timecode","hours":1,"minutes":2,"seconds":3,"frames":-1,"dropFrame":false,"frameRate":25,"source":"ltc"})",
       false},
      {R"({"type":"timecode","hours":1,"minutes":2,"seconds":3,"frames":4.5,"dropFrame":false,"frameRate":25,"source":"ltc"})",
       false},
      {R"({"type":"timecode","hours":"1","minutes":2,"seconds":3,"frames":4,"dropFrame":false,"frameRate":25,"source":"ltc"})",
       false},
      {R"({"type":"timecode","hours":1,"minutes":2,"seconds":3,"frames":4,"dropFrame":0,"frameRate":25,"source":"ltc"})",
       false},
      {R"({"type":"timecode","hours":1,"minutes":2,"seconds":3,"frames":4,"dropFrame":null,"frameRate":25,"source":"ltc"})",
       false},
      {R"({"type":"timecode","hours":1,"minutes":2,"seconds":3,"frames":4,"dropFrame":false,"frameRate":256,"source":"ltc"})",
       false},
      {"[1,2]", false},
      {"{\"type\":\"timecode\"," + good, false},
  };
  for (const auto& [text, decodes] : cases) {
    EXPECT_EQ(TimecodeMessage::decode(bytesOf(text)).has_value(), decodes) << text;
  }
  const auto missing = TimecodeMessage::decode(
      bytesOf(R"({"type":"timecode","hours":1,"minutes":2,"seconds":3,"frames":4,"dropFrame":false,"frameRate":25})"));
  // A missing key is reported as such, so callers can tell it from damaged input.
  EXPECT_EQ(missing.error().kind, platform::JsonError::Kind::keyNotFound);
}

TEST(TimecodeMessageJson, AnUnwritableTypeTextFailsToEncode) {
  TimecodeMessage message{1, 2, 3, 4, false, 25, TimecodeSource::ltc};
  // The byte 0xFF never occurs in UTF-8, so no valid JSON string can hold it. Encoding must return
  // an error instead of writing unreadable output.
  message.type = "\xFF";
  const auto bytes = message.encoded();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind, platform::JsonError::Kind::dataCorrupted);
}

}  // namespace
}  // namespace qel::color
