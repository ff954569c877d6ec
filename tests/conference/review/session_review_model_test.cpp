/*
 * Pins down the value rules that review records rely on: which texts count as room ids,
 * identifiers, decimals, digests, colours and timestamps, and how frames, notes and strokes turn
 * stored text into what is shown. Many checks are tables whose rows pair an input with its
 * expected result, and the failing input is streamed into the message. The record tests build on
 * the text rules, since a frame's label and a note's fallback title both contain the formatted
 * media time. The tests share constants and small builders but no mutable state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "conference/base/room_metadata.hpp"
#include "conference/review/session_review_frame.hpp"
#include "conference/review/session_review_note.hpp"
#include "conference/review/session_review_protocol.hpp"
#include "conference/review/session_review_stroke.hpp"
#include "conference/review/session_review_text_rules.hpp"
#include "services/room_info.hpp"

namespace qel::conference {
namespace {

// Lower case on purpose, because it doubles as the expected result wherever an upper-case id must
// be folded.
constexpr std::string_view kReviewUUID = "123e4567-e89b-12d3-a456-426614174000";

// Takes the text by value, so the caller's string stays intact for the next table row. The index
// must lie inside the text, as operator[] does not check it.
std::string reviewUUIDWithByte(std::string text, std::size_t at, char value) {
  text[at] = value;
  return text;
}

// Index 14 holds the version digit, where 0 and 9 are refused, and index 19 the variant digit,
// where 'c' is refused. Most single-byte changes keep the length at 36, so those rows fail for the
// character itself and not for the size.
TEST(SessionReviewTextRules, CanonicalUUIDs) {
  const std::string uuid(kReviewUUID);
  const struct {
    std::string text;
    bool canonical;
  } cases[] = {
      {uuid, true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {reviewUUIDWithByte(uuid, 19, 'c'), false},
      {reviewUUIDWithByte(uuid, 14, '0'), false},
      {reviewUUIDWithByte(uuid, 14, '9'), false},
      {uuid.substr(1), false},
      {uuid + "0", false},
      {reviewUUIDWithByte(uuid, 8, '_'), false},
      {" " + uuid.substr(1), false},  // nothing is trimmed
      {reviewUUIDWithByte(uuid, 0, 'g'), false},
  };
  for (const auto& [text, canonical] : cases) EXPECT_EQ(services::isCanonicalUUIDString(text), canonical) << text;
}

// Unlike isCanonicalUUIDString, this reader accepts surrounding white space and folds case, so ids
// from different sources compare equal as plain strings.
TEST(SessionReviewTextRules, RoomIDsAreTrimmedCanonicalAndLowerCase) {
  EXPECT_EQ(canonicalSessionReviewRoomID(" \n123E4567-E89B-12D3-A456-426614174000  "), std::string(kReviewUUID));
  EXPECT_EQ(canonicalSessionReviewRoomID("room-7"), std::nullopt);
  EXPECT_EQ(canonicalSessionReviewRoomID(std::nullopt), std::nullopt);
}

// An unusable candidate does not end the search. In the first row the number under "room_id" is
// passed over for "roomId"; in the second, "x" and "room-7" are no UUIDs, so the nested "room_id"
// is found. When both levels hold a valid id, the outer one wins. The root must be an object.
TEST(SessionReviewTextRules, RoomIDFromRoomMetadata) {
  const std::string upper = "123E4567-E89B-12D3-A456-426614174000";
  const std::string lower(kReviewUUID);
  const struct {
    std::optional<std::string> metadata;
    std::optional<std::string> roomID;
  } cases[] = {
      {R"({"room_id":5,"roomId":"  )" + upper + R"( "})", lower},
      {R"({"id":"x","room":{"id":"room-7","room_id":")" + upper + R"("}})", lower},
      {R"({"room_id":")" + lower + R"(","room":{"id":"0f8e2c4a-1b2c-4d3e-8f90-123456789abc"}})", lower},
      {R"({"room":")" + lower + R"("})", std::nullopt},  // a string "room" is no room
      {"  \n {\"id\":\"" + lower + "\"} \n", lower},
      {"not json", std::nullopt},
      {R"([{"id":")" + lower + R"("}])", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [metadata, roomID] : cases) {
    EXPECT_EQ(roomIDFromRoomMetadata(metadata), roomID) << metadata.value_or("(none)");
  }
}

TEST(SessionReviewTextRules, Identifiers) {
  EXPECT_TRUE(isValidSessionReviewIdentifier(std::string(128, 'a')));
  EXPECT_FALSE(isValidSessionReviewIdentifier(std::string(129, 'a')));
  EXPECT_TRUE(isValidSessionReviewIdentifier("AZaz09-._:"));
  // The last text holds a two-byte UTF-8 letter, which shows that letters outside ASCII are
  // refused.
  for (const char* text : {"", "a/b", "a b", "caf\xC3\xA9"}) EXPECT_FALSE(isValidSessionReviewIdentifier(text)) << text;
}

// Each number has exactly one accepted spelling, so equal values also have equal texts. One past
// INT64_MAX gives no value instead of wrapping or clamping.
TEST(SessionReviewTextRules, CanonicalDecimals) {
  const struct {
    std::string_view text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-12", -12},
      {"-0", std::nullopt},
      {"007", std::nullopt},
      {"00", std::nullopt},
      {"+7", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(canonicalDecimalInt64(text), value) << text;
}

TEST(SessionReviewTextRules, DigestsSizesColoursAndTimestamps) {
  EXPECT_TRUE(isReviewSHA256Hex(std::string(32, 'a') + std::string(32, 'F')));
  EXPECT_FALSE(isReviewSHA256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isReviewSHA256Hex(std::string(63, 'a') + "g"));

  // Two limits apply together. 1920 x 1081 breaks the pixel limit with 2,075,520 against
  // 2,073,600, while 1921 x 1 has few pixels but one side that is too long. Portrait stills pass
  // because neither side is tied to width or height.
  EXPECT_TRUE(isValidReviewStillSize(1920, 1080));
  EXPECT_TRUE(isValidReviewStillSize(1080, 1920));
  EXPECT_TRUE(isValidReviewStillSize(1, 1));
  EXPECT_FALSE(isValidReviewStillSize(1920, 1081));
  EXPECT_FALSE(isValidReviewStillSize(1921, 1));
  EXPECT_FALSE(isValidReviewStillSize(0, 100));

  for (const char* text : {"#a0B1c2", "#A0B1C2FF"}) EXPECT_TRUE(isReviewColorHex(text)) << text;
  for (const char* text : {"a0b1c2", "#a0b1c", "#a0b1c2f", "#a0b1cg", "#a0b1c2ff0"}) {
    EXPECT_FALSE(isReviewColorHex(text)) << text;
  }

  for (const char* text : {"2024-05-01T12:00:00.123Z", "2024-05-01T12:00:00Z", "2024-05-01T12:00:00+02:00"}) {
    EXPECT_TRUE(isReviewTimestamp(text)) << text;
  }
  // The last text has the right shape but names a day that does not exist, so matching the pattern
  // alone is not enough. The offset also needs its colon.
  for (const char* text :
       {"", "2024-05-01T12:00:00", "2024-05-01T12:00:00+0200", "2024-05-01 12:00:00Z", "2024-02-30T12:00:00Z"}) {
    EXPECT_FALSE(isReviewTimestamp(text)) << text;
  }
}

// 3723456789 microseconds are 3723 seconds and 456789 microseconds, which gives 01:02:03.456 with
// the last 789 dropped. Rounding would turn 35999999999 into 10:00:00.000. Negative or unreadable
// input shows as zero, and hours grow past two digits instead of wrapping.
TEST(SessionReviewTextRules, MediaTimesTruncate) {
  const struct {
    std::string_view micros;
    std::string_view text;
  } cases[] = {
      {"3723456789", "01:02:03.456"},
      {"-5", "00:00:00.000"},
      {"", "00:00:00.000"},
      {"abc", "00:00:00.000"},
      {"999", "00:00:00.000"},
      {"35999999999", "09:59:59.999"},
      {"36000000000", "10:00:00.000"},
      {"360000000000", "100:00:00.000"},
  };
  for (const auto& [micros, text] : cases) EXPECT_EQ(formatSessionReviewMediaTime(micros), text) << micros;
}

// Only the media time varies, so two frames built here differ in nothing else. The digest is
// passed in upper case to let the test see it folded.
SessionReviewFrame reviewFrameAt(std::string mediaTimeUs) {
  return SessionReviewFrame(std::string(kReviewUUID), "s", "r", std::move(mediaTimeUs), std::nullopt, 30, 1,
                            "browser-srgb-preview", std::string(64, 'A'), 0, 1920, 1080, "p", std::nullopt, "t",
                            std::nullopt);
}

TEST(SessionReviewFrame, KeepsItsDigestInLowerCaseAndLabelsItsStill) {
  const auto frame = reviewFrameAt("3723456789");
  EXPECT_EQ(frame.imageSha256, std::string(64, 'a'));
  EXPECT_EQ(frame.id(), kReviewUUID);
  EXPECT_EQ(frame.formattedMediaTime(), "01:02:03.456");
  EXPECT_EQ(frame.stillLabel(), "01:02:03.456 \u00B7 SDR review still");
  EXPECT_EQ(frame.mediaTimeMicroseconds(), 3723456789);
  // The number is absent for a non-canonical text, whereas the formatted time falls back to zero
  // for unreadable input. Code that needs to tell the two apart has to use the number.
  EXPECT_EQ(reviewFrameAt("007").mediaTimeMicroseconds(), std::nullopt);
  EXPECT_NE(reviewFrameAt("1"), reviewFrameAt("2"));
}

// The trimmed title comes first, then the body's first non-empty line, then the frame's time.
// Vertical tab, form feed, U+0085, U+2028 and U+2029 split lines as well as CR and LF. A first
// line made of blanks still counts as that line, so the choice moves on to the frame and not to
// "second".
TEST(SessionReviewNoteSummary, DisplayTitle) {
  const struct {
    std::string title;
    std::string body;
    std::string shown;
  } cases[] = {
      {"  Plan \n", "body", "Plan"},
      {"", "\n\n  Look here  \nmore", "Look here"},
      {"", "\r\n\r\nfirst\u2028second", "first"},
      {" ", "\u2029\x0B\x0C\u0085second line", "second line"},
      {"", "   \nsecond", "Frame @ 01:02:03.456"},  // only the first non-empty piece counts
      {"", "", "Frame @ 01:02:03.456"},
  };
  for (const auto& [title, body, shown] : cases) {
    SessionReviewNoteSummary note;
    note.frame = reviewFrameAt("3723456789");
    note.title = title;
    note.body = body;
    EXPECT_EQ(note.displayTitle(), shown) << body;
  }
}

// The arrow flag matters only for "line": a pen with the flag set stays a pen. Names are matched
// by exact case, and unknown ones fall back to the pen, as "Line" does here.
TEST(SessionReviewStroke, DrawingTool) {
  const struct {
    std::string tool;
    bool arrow;
    DrawingTool drawn;
  } cases[] = {
      {"line", false, DrawingTool::line},      {"line", true, DrawingTool::arrow},
      {"rect", false, DrawingTool::rectangle}, {"rectangle", false, DrawingTool::rectangle},
      {"arrow", false, DrawingTool::arrow},    {"pen", true, DrawingTool::pen},
      {"laser", false, DrawingTool::laser},    {"pointer", false, DrawingTool::pointer},
      {"circle", false, DrawingTool::circle},  {"eraser", false, DrawingTool::eraser},
      {"brush", false, DrawingTool::pen},      {"Line", true, DrawingTool::pen},
  };
  for (const auto& [tool, arrow, drawn] : cases) {
    SessionReviewStroke stroke;
    stroke.tool = tool;
    stroke.arrow = arrow;
    EXPECT_EQ(stroke.drawingTool(), drawn) << tool << " " << arrow;
  }
}

TEST(SessionReviewRecords, CompareEveryFieldIncludingReceipt) {
  SessionReviewStroke stroke;
  stroke.strokeId = "s1";
  stroke.points = {{0.5, 0.5, std::nullopt}, {1, 1, 0.5}};
  SessionReviewStroke received = stroke;
  // Two copies of one stroke stop being equal once only one has a receipt time, so code looking
  // for the same stroke should compare id() instead.
  received.receivedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1));
  EXPECT_NE(stroke, received);
  EXPECT_EQ(stroke.id(), received.id());
  received.receivedAt.reset();
  EXPECT_EQ(stroke, received);
  received.points[0].pressure = 1.0;
  EXPECT_NE(stroke, received);
}

// Matching is exact in case and punctuation, and an unknown or empty text gives no value instead
// of a default.
TEST(SessionReviewProtocol, EnumerationsTravelAsTheirExactTexts) {
  using platform::fromWire;
  using platform::toWire;
  EXPECT_EQ(toWire(SessionReviewMode::held), "held");
  EXPECT_EQ(fromWire<SessionReviewMode>("live"), SessionReviewMode::live);
  EXPECT_EQ(fromWire<SessionReviewMode>("Live"), std::nullopt);
  EXPECT_EQ(toWire(SessionReviewInvalidationReason::frameReplaced), "frame_replaced");
  EXPECT_EQ(fromWire<SessionReviewInvalidationReason>("drawing_cleared"),
            SessionReviewInvalidationReason::drawingCleared);
  EXPECT_EQ(fromWire<SessionReviewInvalidationReason>("drawing-cleared"), std::nullopt);
  EXPECT_EQ(toWire(SessionReviewDrawingPhase::cancel), "cancel");
  EXPECT_EQ(fromWire<SessionReviewDrawingPhase>(""), std::nullopt);
  // This equals 1920 x 1080, the largest still accepted by isValidReviewStillSize above.
  EXPECT_EQ(SessionReviewProtocol::maxStillPixels, 2073600);
}

}  // namespace
}  // namespace qel::conference
