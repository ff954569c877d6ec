/*
 * Checks the session review side of drawing: a held stroke converted to the drawing model, and
 * live progress packets read back by the review parser. The progress packets come either from the
 * real enveloped encoder, which makes the test a round trip, or from hand-built JSON that leaves
 * out or changes single fields. Both kinds name the same session and frame.
 */
#include <gtest/gtest.h>

#include <string>

#include "conference/review/session_review_parser.hpp"
#include "conference/review/session_review_protocol.hpp"
#include "drawing_wire_test_support.hpp"

namespace qel::conference {
namespace session_review_drawing_test {

using namespace drawing_test;

const std::string kReviewSession = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kReviewFrame = "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";

TEST(SessionReviewDrawing, HeldStrokeBecomesADrawingStroke) {
  SessionReviewStroke held;
  held.tool = "line";
  held.arrow = true;
  held.strokeId = "held-1";
  held.color = "#00FF0080";
  held.lineWidth = 2.5;
  // A point without a pressure gets full pressure, 1. The colour's last two digits, 80, are 128 of
  // 255 as alpha.
  held.points = {{0.25, 0.75, std::nullopt}, {1, 0, 0.5}};
  const auto stroke = held.strokeData("author", kNow);
  EXPECT_EQ(stroke, (StrokeData{"held-1",
                                "author",
                                {{0.25f, 0.75f, 1}, {1, 0, 0.5f}},
                                StrokeColor{0, 1, 0, 128.0f / 255.0f},
                                2.5f,
                                DrawingTool::arrow,
                                kNow}));
  // G is not a hex digit, so the colour falls back to red and the stroke is kept.
  held.color = "#GG0000";
  EXPECT_EQ(held.strokeData("author", kNow).color, StrokeColor::red);
}

TEST(SessionReviewDrawing, LiveProgressWrittenInItsEnvelopeReadsBack) {
  auto stroke = strokeOf(600, DrawingTool::laser, "live-1", "me");
  const auto packet = encodeEnvelopedDrawingStrokeEvent(stroke, kDrawingProgressEventType, kDrawingProgressMaximumBytes,
                                                        false, kReviewSession, kReviewFrame);
  ASSERT_TRUE(packet);
  // Read one second after the stroke's own time; the timestamp checked below must still be the
  // stroke's.
  const auto progress = SessionReviewParser::drawingProgress(*packet, std::string("peer"), kNow + 1000);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->sessionId, kReviewSession);
  EXPECT_EQ(progress->frameId, kReviewFrame);
  EXPECT_EQ(progress->strokeId, "live-1");
  // A "draw-progress" event reads as the move phase.
  EXPECT_EQ(progress->phase, SessionReviewDrawingPhase::move);
  EXPECT_EQ(progress->tool, DrawingTool::laser);
  EXPECT_EQ(progress->timestampMilliseconds, kNow);
  EXPECT_EQ(progress->color, "#FF8000BF");  // the text as sent
  EXPECT_EQ(progress->lineWidth, 3.0);
  ASSERT_TRUE(progress->points);
  // The writer samples 600 points down and thins them to fit, but never sends fewer than three.
  EXPECT_GE(progress->points->size(), 3u);
  EXPECT_EQ(progress->points->front().pressure, 1.0);  // no pressure travels
  // The path ends at x = 1, and that end survives sampling and thinning. The tolerance allows for
  // coordinates written with four decimals.
  EXPECT_NEAR(progress->points->back().x, 1.0, 1e-4);
}

TEST(SessionReviewDrawing, ProgressColourObjectsAndAuthors) {
  // Carries no timestamp, so the time of receipt stands in for it below. The colour is an object
  // here rather than hex text.
  Json stroke{{"id", "s"},
              {"participantId", "own"},
              {"points", Json::array({{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 1}}})},
              {"color", {{"r", 1}, {"g", 0}, {"b", 0}, {"a", 0.5}}},
              {"width", 4},
              {"tool", "pen"}};
  const auto envelope = [&](const Json& strokeObject) {
    return packetOf(
        SessionReviewProtocol::drawingEnvelope(kReviewSession, kReviewFrame,
                                               {{"version", 1}, {"type", "draw-progress"}, {"stroke", strokeObject}})
            .dump());
  };
  // No sender is given; the stroke's own participantId is enough to name who drew it.
  const auto progress = SessionReviewParser::drawingProgress(envelope(stroke), std::nullopt, kNow);
  ASSERT_TRUE(progress);
  // Alpha 0.5 is 127.5 of 255, rounded to 128, which is 80 in hex.
  EXPECT_EQ(progress->color, "#FF000080");  // the hex text of what was read, with alpha
  EXPECT_EQ(progress->timestampMilliseconds, kNow);
  stroke.erase("participantId");
  EXPECT_FALSE(SessionReviewParser::drawingProgress(envelope(stroke), std::nullopt, kNow));  // nobody drew it
  // With the stroke's own author gone, the sender takes its place.
  EXPECT_TRUE(SessionReviewParser::drawingProgress(envelope(stroke), std::string("peer"), kNow));
  stroke["width"] = 0.49;
  // Just below the smallest width of 0.5, which the reader enforces as the writer does.
  EXPECT_FALSE(SessionReviewParser::drawingProgress(envelope(stroke), std::string("peer"), kNow));
}

}  // namespace session_review_drawing_test
}  // namespace qel::conference
