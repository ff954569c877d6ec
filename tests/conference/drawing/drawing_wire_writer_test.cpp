/*
 * Checks how strokes are turned into size-capped JSON packets: live or finished stroke events,
 * sync answers holding many strokes, and sync requests. Two slow reference writers encode each
 * attempt in full and shrink it when it is too large; the real encoders must return the same
 * bytes, or likewise nothing. The other tests pin single steps of that path: sampling to wire
 * points, validity limits, number and colour formats, thinning, halving, the envelope and request
 * ids. Strokes come from strokeOf, and packets are read back through decodedPacket.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "conference/drawing/stroke_points.hpp"
#include "conference/editorial/editorial_json.hpp"
#include "conference/editorial/editorial_request_id.hpp"
#include "drawing_wire_test_support.hpp"

namespace qel::conference {
namespace drawing_wire_writer_test {

using namespace drawing_test;

// A missing packet becomes null JSON, so a test that expected one fails on its contents instead of
// dereferencing an empty optional. A packet that is present must decode to a JSON object, as that
// result is dereferenced unchecked.
Json decodedPacket(const std::optional<EditorialPacket>& packet) {
  if (!packet) return Json();
  return *decodeEditorialJSONObject(*packet);
}

// The writer as its rule reads: write, and when too large thin and write
// again. The writers measure instead; both must give the same bytes.
std::optional<EditorialPacket> strokeEventOneAttemptAtATime(StrokeData stroke, std::string_view type, std::size_t cap,
                                                            bool pressure, const std::string* sessionId) {
  // A transient tool may travel as progress but never as a finished "stroke".
  if (type == "stroke" && isTransient(stroke.tool)) return std::nullopt;
  // Sampling comes before the validity check, so what is judged is the points as they will be
  // sent. Both happen once; the loop below only thins.
  stroke.points = stroke.wirePoints();
  if (!stroke.isValidForWire()) return std::nullopt;
  while (true) {
    Json event{{"version", 1}, {"type", type}, {"stroke", stroke.wireObject(pressure)}};
    // The envelope is put on inside the loop, so its bytes count against the cap on each attempt.
    if (sessionId) event = drawingEnvelope(*sessionId, "frame", event);
    if (auto packet = encodeEditorialJSON(event, cap)) return packet;
    // Three points are the floor for thinning. A shape already down to its two ends therefore gets
    // one attempt and no more.
    if (stroke.points.size() <= 3) return std::nullopt;
    stroke.points = thinStrokePoints(std::span<const NormalizedPoint>(stroke.points));
  }
}

std::optional<EditorialPacket> syncEventOneAttemptAtATime(std::vector<StrokeData> strokes) {
  // Strokes are dropped from the front, so the newest stay: of 501, only the first goes.
  if (strokes.size() > 500) strokes.erase(strokes.begin(), strokes.end() - 500);
  while (true) {
    Json list = Json::array();
    for (const auto& stroke : strokes) list.push_back(stroke.wireObject(true));
    if (auto packet = encodeEditorialJSON(Json{{"version", 1}, {"type", "sync"}, {"strokes", list}}, 15360)) {
      return packet;
    }
    // A lone stroke that does not fit ends the search with no packet, as half of one would be an
    // empty list.
    if (strokes.size() < 2) return std::nullopt;
    // Keeps the last half, rounded down: 300 strokes become 150, then 75, then 37.
    strokes.erase(strokes.begin(), strokes.end() - strokes.size() / 2);
  }
}

// A single point is sent twice, so a dot still has a start and an end. Shapes are defined by their
// two ends, so 300 sampled points shrink to the first and the last.
TEST(StrokeWirePoints, OnePointIsDoubledAndShapesKeepTheirSampledEnds) {
  const auto single = strokeOf(1);
  EXPECT_EQ(single.wirePoints(), (std::vector<NormalizedPoint>{single.points[0], single.points[0]}));
  EXPECT_TRUE(single.isValidForWire());

  const auto rectangle = strokeOf(300, DrawingTool::rectangle);
  EXPECT_EQ(rectangle.wirePoints(), (std::vector<NormalizedPoint>{rectangle.points.front(), rectangle.points.back()}));
  const auto object = decodedPacket(encodeDrawingStrokeEvent(rectangle, "stroke", 15360, false));
  EXPECT_EQ(object["stroke"]["points"].size(), 2u);
  EXPECT_EQ(object["stroke"]["tool"], "rect");

  const auto pen = strokeOf(300);
  ASSERT_EQ(pen.wirePoints().size(), 256u);
  // Sampling 300 points down to 256 must still end on the real last point, or the stroke would
  // stop short of the pen.
  EXPECT_EQ(pen.wirePoints()[255], pen.points[299]);
}

// Each case spoils one field of a fresh five-point stroke, so a failure names the field. NaN needs
// its own cases because a comparison with it is false: a check written as "below the minimum or
// above the maximum" would let it through.
TEST(StrokeWirePoints, ValidityCoversEveryFieldWithNaNFailing) {
  struct Case {
    const char* what;
    void (*change)(StrokeData&);
  };
  const Case cases[] = {
      {"empty id", [](StrokeData& s) { s.id.clear(); }},
      {"id of 161", [](StrokeData& s) { s.id.assign(161, 'i'); }},
      {"author of 161", [](StrokeData& s) { s.authorId.assign(161, 'a'); }},
      {"no points", [](StrokeData& s) { s.points.clear(); }},
      {"width 0.49", [](StrokeData& s) { s.width = 0.49f; }},
      {"width 64.01", [](StrokeData& s) { s.width = 64.01f; }},
      {"width NaN", [](StrokeData& s) { s.width = std::nanf(""); }},
      {"alpha 1.1", [](StrokeData& s) { s.color.a = 1.1f; }},
      {"red NaN", [](StrokeData& s) { s.color.r = std::nanf(""); }},
      {"x -0.01", [](StrokeData& s) { s.points[1].x = -0.01f; }},
      {"y NaN", [](StrokeData& s) { s.points[0].y = std::nanf(""); }},
      {"pressure 1.5", [](StrokeData& s) { s.points[0].pressure = 1.5f; }},
  };
  for (const auto& [what, change] : cases) {
    auto stroke = strokeOf(5);
    change(stroke);
    EXPECT_FALSE(stroke.isValidForWire()) << what;
    // A pen, an accepted type and a roomy cap leave the spoiled field as the only reason for
    // refusal.
    EXPECT_FALSE(encodeDrawingStrokeEvent(stroke, "draw-progress", 15360, true)) << what;
  }
  // The limits themselves are valid: an id of 160 characters, widths of 0.5 and 64, coordinates
  // and pressures of exactly 0 and 1.
  auto edges = strokeOf(2);
  edges.width = 64;
  edges.id.assign(160, 'i');
  edges.points = {{0, 1, 0}, {1, 0, 1}};
  EXPECT_TRUE(edges.isValidForWire());
  edges.width = 0.5f;
  EXPECT_TRUE(edges.isValidForWire());
}

TEST(StrokeWireObject, WritesTheWireFormsOfColourToolAndCoordinates) {
  auto stroke = strokeOf(2, DrawingTool::arrow);
  stroke.points = {{0.123456f, 0.03125f, 0.3f}, {0.96875f, 1, 1}};  // halves in binary
  const auto object = stroke.wireObject(true);
  // An arrow has no tool name of its own on the wire: it is a "line" with an extra "arrow" flag,
  // which other tools leave out.
  EXPECT_EQ(object["tool"], "line");
  EXPECT_EQ(object["arrow"], true);
  // Channels are scaled to 255 and rounded: 0.5 gives 127.5, so 128 or 80 in hex, and alpha 0.75
  // gives 191.25, so BF. With alpha 1 the last two digits are left out, as checked below.
  EXPECT_EQ(object["color"], "#FF8000BF");
  EXPECT_EQ(object["participantId"], "ed");
  EXPECT_FALSE(object.contains("authorId"));
  EXPECT_EQ(object["timestamp"], kNow);
  EXPECT_EQ(object["width"].get<double>(), 3.0);
  // Coordinates are rounded to four decimals: 0.123456 times 10000 is 1234.56, written as 0.1235.
  EXPECT_EQ(object["points"][0]["x"].get<double>(), 0.1235);
  EXPECT_EQ(object["points"][0]["y"].get<double>(), 0.0313);  // 312.5 away from zero
  EXPECT_EQ(object["points"][1]["x"].get<double>(), 0.9688);
  EXPECT_EQ(object["points"][1]["y"].get<double>(), 1.0);
  EXPECT_EQ(object["points"][0]["pressure"].get<double>(), double(0.3f));  // widened, not rounded
  EXPECT_FALSE(stroke.wireObject(false)["points"][0].contains("pressure"));

  stroke.tool = DrawingTool::pen;
  stroke.color.a = 1;
  const auto pen = stroke.wireObject(false);
  EXPECT_FALSE(pen.contains("arrow"));
  EXPECT_EQ(pen["color"], "#FF8000");
}

TEST(DrawingStrokeEvent, TypesAndTransientTools) {
  const auto laser = strokeOf(10, DrawingTool::laser);
  // The same laser stroke passes as progress below, so it is the type that decides here, not the
  // stroke or its size.
  EXPECT_FALSE(encodeDrawingStrokeEvent(laser, "stroke", 15360, true));
  const auto progress = decodedPacket(encodeDrawingStrokeEvent(laser, "draw-progress", 1200, true));
  EXPECT_EQ(progress["type"], "draw-progress");
  EXPECT_EQ(progress["version"], 1);
  EXPECT_EQ(progress["stroke"]["tool"], "laser");
  EXPECT_FALSE(encodeDrawingStrokeEvent(strokeOf(10), "undo", 15360, true));
  // Type names are matched with case, so "Stroke" is as unknown as "undo".
  EXPECT_FALSE(encodeDrawingStrokeEvent(strokeOf(10), "Stroke", 15360, true));
}

// The point counts thinning passes through from 40: 40, 21, 12, 7, 5, 4, 3.
TEST(DrawingStrokeEvent, ProgressIsThinnedUntilItFitsAndGivenUpAtThreePoints) {
  const auto stroke = strokeOf(40);
  // Makes sure the untouched stroke is over 1200 bytes, so there is something to thin.
  ASSERT_GT(encodeDrawingStrokeEvent(stroke, "draw-progress", 15360, true)->size(), 1200u);
  // Gives the byte size of the event with exactly `count` points, to be used as a cap. The count
  // must be one that thinning passes through: asking for 10 would go from 12 to 7 and fail the
  // check.
  const auto sized = [&](std::size_t count) {
    auto thinned = stroke;
    while (thinned.points.size() > count)
      thinned.points = thinStrokePoints(std::span<const NormalizedPoint>(thinned.points));
    EXPECT_EQ(thinned.points.size(), count);
    return encodeDrawingStrokeEvent(thinned, "draw-progress", 15360, true)->size();
  };
  // With the 12-point size as the cap, 40 and 21 points are too large and 12 fits exactly, so the
  // cap is inclusive.
  const auto atTwelve = encodeDrawingStrokeEvent(stroke, "draw-progress", sized(12), true);
  ASSERT_TRUE(atTwelve);
  EXPECT_EQ(decodedPacket(atTwelve)["stroke"]["points"].size(), 12u);
  EXPECT_EQ(
      decodedPacket(encodeDrawingStrokeEvent(stroke, "draw-progress", sized(21), true))["stroke"]["points"].size(),
      21u);
  EXPECT_EQ(decodedPacket(encodeDrawingStrokeEvent(stroke, "draw-progress", sized(3), true))["stroke"]["points"].size(),
            3u);
  // One byte less than the three-point event needs leaves nothing to try, so there is no packet.
  EXPECT_FALSE(encodeDrawingStrokeEvent(stroke, "draw-progress", sized(3) - 1, true));

  const auto fitting = encodeDrawingStrokeEvent(strokeOf(1000), "draw-progress", 1200, true);
  ASSERT_TRUE(fitting);
  EXPECT_LE(fitting->size(), 1200u);
}

TEST(DrawingStrokeEvent, MeasuredThinningWritesWhatWritingEachAttemptWould) {
  const std::string session = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  // The counts sit around the edges: 1 is doubled, 3 is the thinning floor, 4 is one above it and
  // 257 is one over the sampling limit. Where a cap is too small for both writers, two empty
  // results compare equal.
  for (const std::size_t count : {1, 2, 3, 4, 9, 40, 257, 1000}) {
    for (const auto tool : {DrawingTool::pen, DrawingTool::circle, DrawingTool::laser}) {
      // The quotes are escaped in JSON and é takes two bytes in UTF-8, so a writer that counts
      // characters instead of written bytes would miss the cap.
      auto stroke = strokeOf(count, tool, "id-" + std::to_string(count), "author \"quoted\" / é");
      for (const std::size_t cap : {150, 700, 1200, 15360}) {
        for (const bool pressure : {false, true}) {
          EXPECT_EQ(encodeDrawingStrokeEvent(stroke, "draw-progress", cap, pressure),
                    strokeEventOneAttemptAtATime(stroke, "draw-progress", cap, pressure, nullptr))
              << count << " points, cap " << cap;
          EXPECT_EQ(encodeEnvelopedDrawingStrokeEvent(stroke, "draw-progress", cap, pressure, session, "frame"),
                    strokeEventOneAttemptAtATime(stroke, "draw-progress", cap, pressure, &session))
              << count << " points, cap " << cap << ", enveloped";
        }
      }
    }
  }
}

TEST(DrawingStrokeEvent, EnvelopeHoldsTheEventAndCountsAgainstTheCap) {
  const auto stroke = strokeOf(30);
  const auto packet = encodeEnvelopedDrawingStrokeEvent(stroke, "draw-progress", 1200, false, "session-1", "frame-1");
  ASSERT_TRUE(packet);
  EXPECT_LE(packet->size(), 1200u);
  const auto envelope = decodedPacket(packet);
  EXPECT_EQ(envelope["version"], 1);
  EXPECT_EQ(envelope["sessionId"], "session-1");
  EXPECT_EQ(envelope["frameId"], "frame-1");
  EXPECT_EQ(envelope["drawing"]["type"], "draw-progress");
  // Exactly version, sessionId, frameId and drawing; an extra key would also use up bytes under
  // the cap.
  EXPECT_EQ(envelope.size(), 4u);
  EXPECT_FALSE(envelope["drawing"]["stroke"]["points"][0].contains("pressure"));
}

TEST(DrawingSyncEvent, KeepsTheNewest500AndHalvesUntilItFits) {
  std::vector<StrokeData> small;
  for (int index = 0; index < 300; ++index) {
    small.push_back(strokeOf(2, DrawingTool::line, "s" + std::to_string(index)));
    // At about 180 bytes each, 300 strokes need some 54000 bytes, 150 need 27000 and 75 need
    // 13500, the first below 15360.
    small.back().points = {{0, 0, 1}, {1, 1, 1}};  // about 180 bytes a stroke
  }
  const auto packet = encodeDrawingSyncEvent(small, std::nullopt);
  ASSERT_TRUE(packet);
  const auto answer = decodedPacket(packet);
  // 300 strokes do not fit in 15360 bytes, 150 neither, 75 do.
  ASSERT_EQ(answer["strokes"].size(), 75u);
  // The 75 that stay are the newest, so the first is 300 - 75 = 225.
  EXPECT_EQ(answer["strokes"][0]["id"], "s225");
  EXPECT_EQ(answer["strokes"][74]["id"], "s299");
  EXPECT_FALSE(answer.contains("requestId"));

  std::vector<StrokeData> many;
  for (int index = 0; index < 501; ++index) many.push_back(strokeOf(2, DrawingTool::pen, std::to_string(index), "a"));
  EXPECT_EQ(encodeDrawingSyncEvent(many, std::nullopt), syncEventOneAttemptAtATime(many));

  // Neither checked nor filtered; one that cannot be written is halved away
  // as a whole answer holding it would be.
  std::vector<StrokeData> mixed{strokeOf(40), strokeOf(3, DrawingTool::pointer), strokeOf(256), strokeOf(256)};
  mixed[0].width = std::nanf("");
  // Dropping one stroke from the front at a time tries the list with the NaN width, without it,
  // and down to a single long stroke.
  for (std::size_t first = 0; first < mixed.size(); ++first) {
    const std::vector<StrokeData> tail(mixed.begin() + first, mixed.end());
    EXPECT_EQ(encodeDrawingSyncEvent(tail, std::nullopt), syncEventOneAttemptAtATime(tail)) << first;
  }
  // An empty answer is still sent, with an empty list rather than no "strokes" key.
  EXPECT_EQ(decodedPacket(encodeDrawingSyncEvent({}, std::nullopt))["strokes"], Json::array());
}

TEST(DrawingRequestIDs, WrittenInLowerCaseAndRefusedWhenNotCanonical) {
  const std::string upper = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  const std::string lower = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  EXPECT_EQ(decodedPacket(encodeDrawingSyncRequestEvent(upper)),
            (Json{{"version", 1}, {"type", "sync-request"}, {"requestId", lower}}));
  EXPECT_EQ(decodedPacket(encodeDrawingSyncEvent({}, upper))["requestId"], lower);
  // Each value breaks the canonical form in one place: version, variant, one character short, a
  // leading blank, one too many, or a wrong separator.
  for (const auto& bad :
       {std::string("3f2504e0-4f89-01d3-9a0c-0305e82c3301"),  // version 0
        std::string("3f2504e0-4f89-41d3-ca0c-0305e82c3301"),  // variant c
        lower.substr(0, 35), " " + lower, lower + "0", std::string("3f2504e0x4f89-41d3-9a0c-0305e82c3301")}) {
    EXPECT_FALSE(canonicalEditorialRequestID(bad)) << bad;
    EXPECT_FALSE(encodeDrawingSyncRequestEvent(bad)) << bad;
    // A bad request id refuses the whole answer; it is not sent with the id left out.
    EXPECT_FALSE(encodeDrawingSyncEvent({}, bad)) << bad;
  }
}

}  // namespace drawing_wire_writer_test
}  // namespace qel::conference
