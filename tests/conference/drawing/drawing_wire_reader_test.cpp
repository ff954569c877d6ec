/*
 * Checks how drawing messages become typed events and which of them are refused. The reader tests
 * take one well-formed stroke object, change the part in question and pass it on with a sender;
 * the outcome is an event or nothing at all. Who sent a message matters as much as its content:
 * the sender becomes the author of strokes and undos, and only moderators may clear or answer with
 * history. Packets from the encoders go through the same reader, which keeps both sides in step.
 * The end covers the merging of one legacy field and a role taken from a participant in a loopback
 * room.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "conference/conference_room_fixture.hpp"
#include "conference/drawing/legacy_drawing_events.hpp"
#include "conference/editorial/editorial_json.hpp"
#include "drawing_wire_test_support.hpp"

namespace qel::conference {
namespace drawing_wire_reader_test {

using namespace drawing_test;

// Kept in lower case because that is the form the reader returns, even for an id that arrived in
// upper case.
const std::string kDrawingRequestID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// The valid stroke that other cases alter. It names an author other than the sender, gives
// pressure on its second point only and is dated 5 ms before kNow, so a replaced author, a
// filled-in pressure and a kept timestamp can all be seen.
Json wireStrokeObject() {
  return Json{{"id", "s1"},
              {"participantId", "someone-else"},
              {"points", Json::array({{{"x", 0.25}, {"y", 0.5}}, {{"x", 1}, {"y", 0}, {"pressure", 0.5}}})},
              {"color", "#FF8000"},
              {"width", 3},
              {"tool", "pen"},
              {"timestamp", kNow - 5}};
}

Json drawingStrokeEvent(const std::string& type, const Json& stroke) {
  return Json{{"version", 1}, {"type", type}, {"stroke", stroke}};
}

const AuthenticatedEditorialParticipant& drawer() {
  static const auto sender = participant("drawer");
  return sender;
}

// The capital in "Owner" does not stop it from counting as a moderator role. History answers also
// need the sender to be among the asked moderators, which "mod" is.
const AuthenticatedEditorialParticipant& drawingModerator() {
  static const auto sender = participant("mod", "Owner");
  return sender;
}

// Empty when the reader refuses the object. An event of another kind would make std::get throw, so
// this suits the "stroke" type only.
std::optional<StrokeData> readStroke(const Json& object) {
  const auto event = readDrawing(drawingStrokeEvent("stroke", object), drawer());
  if (!event) return std::nullopt;
  return std::get<EditorialDrawingWireEvent::Stroke>(event->value).stroke;
}

TEST(DrawingWireReader, StrokeAuthorIsAlwaysTheSender) {
  const auto stroke = readStroke(wireStrokeObject());
  ASSERT_TRUE(stroke);
  EXPECT_EQ(stroke->authorId, "drawer");
  EXPECT_EQ(stroke->id, "s1");
  EXPECT_EQ(stroke->points, (std::vector<NormalizedPoint>{{0.25f, 0.5f, 1}, {1, 0, 0.5f}}));
  // #FF8000 gives 255/255 = 1, 128/255 (about 0.502) and 0; with no alpha digits the colour is
  // opaque.
  EXPECT_EQ(stroke->color, (StrokeColor{1, 128.0f / 255.0f, 0, 1}));
  EXPECT_EQ(stroke->timestampMilliseconds, kNow - 5);
  // Without an authenticated sender there is no author to set, so even a well-formed stroke is
  // refused.
  EXPECT_FALSE(EditorialDrawingWireEvent::read(packetOf(drawingStrokeEvent("stroke", wireStrokeObject()).dump()),
                                               std::nullopt, askedModerators(), kNow));
}

TEST(DrawingWireReader, StrokeObjectFieldRules) {
  struct Case {
    const char* what;
    Json::json_pointer at;
    // Json has no value of its own for "absent", and null is a case to be tested, so the discarded
    // state serves as the mark for removal.
    Json value;  // discarded: the member is removed
    bool accepted;
  };
  const auto point = [](const char* member) { return Json::json_pointer(std::string("/points/0/") + member); };
  // Limits are tested on both sides: width runs from 0.5 to 64, ends included. Booleans never pass
  // as numbers, and one bad point refuses the whole stroke. Alpha is the lenient field: missing or
  // not a number it falls back, but a number out of range, such as 1.5, is refused.
  const Case cases[] = {
      {"width 0.49", Json::json_pointer("/width"), 0.49, false},
      {"width 0.5", Json::json_pointer("/width"), 0.5, true},
      {"width 64", Json::json_pointer("/width"), 64, true},
      {"width 64.01", Json::json_pointer("/width"), 64.01, false},
      {"width true", Json::json_pointer("/width"), true, false},
      {"tool arrow", Json::json_pointer("/tool"), "arrow", false},
      {"tool Pen", Json::json_pointer("/tool"), "Pen", false},
      {"tool rectangle", Json::json_pointer("/tool"), "rectangle", true},
      {"no pressure", point("pressure"), Json(Json::value_t::discarded), true},
      {"pressure 1.5", point("pressure"), 1.5, false},
      {"pressure a string", point("pressure"), "0.5", false},
      {"pressure null", point("pressure"), nullptr, false},
      {"x true", point("x"), true, false},
      {"x 1.0001", point("x"), 1.0001, false},
      {"y missing", point("y"), Json(Json::value_t::discarded), false},
      {"colour #GG8000", Json::json_pointer("/color"), "#GG8000", false},
      {"colour #FF800080", Json::json_pointer("/color"), "#FF800080", true},
      {"colour without a", Json::json_pointer("/color"), {{"r", 1}, {"g", 0}, {"b", 0}}, true},
      {"colour a a string", Json::json_pointer("/color"), {{"r", 1}, {"g", 0}, {"b", 0}, {"a", "x"}}, true},
      {"colour a 1.5", Json::json_pointer("/color"), {{"r", 1}, {"g", 0}, {"b", 0}, {"a", 1.5}}, false},
      {"colour r 1.2", Json::json_pointer("/color"), {{"r", 1.2}, {"g", 0}, {"b", 0}}, false},
      {"colour b missing", Json::json_pointer("/color"), {{"r", 1}, {"g", 0}}, false},
      {"colour a number", Json::json_pointer("/color"), 16711680, false},
      {"id empty", Json::json_pointer("/id"), "", false},
      {"id of 161", Json::json_pointer("/id"), std::string(161, 'i'), false},
      {"one point", Json::json_pointer("/points/1"), Json(Json::value_t::discarded), false},
      {"point not an object", Json::json_pointer("/points/1"), Json::array({1, 0}), false},
      {"timestamp far away", Json::json_pointer("/timestamp"), 5, true},
  };
  for (const auto& [what, at, value, accepted] : cases) {
    auto object = wireStrokeObject();
    if (value.is_discarded()) {
      // Removal goes through the parent, since a pointer cannot erase its own target. Taking
      // /points/1 away leaves a single point, one too few.
      auto& parent = object[at.parent_pointer()];
      if (parent.is_array()) {
        parent.erase(std::stoul(at.back()));
      } else {
        parent.erase(at.back());
      }
    } else {
      // Also adds members that are missing, as with the pressure of the first point.
      object[at] = value;
    }
    EXPECT_EQ(readStroke(object).has_value(), accepted) << what;
  }

  auto tooMany = wireStrokeObject();
  // Two points are there already and 255 are added, making 257, one over the limit. Erasing index
  // 256, the last, leaves 256, which is accepted.
  for (int index = 2; index < 257; ++index) tooMany["points"].push_back({{"x", 0}, {"y", 0}});
  EXPECT_FALSE(readStroke(tooMany));
  tooMany["points"].erase(256);
  EXPECT_TRUE(readStroke(tooMany));

  // The case table only says whether a stroke is accepted; this shows what fills the gaps: alpha
  // 1, pressure 1 and the time of reading.
  auto defaults = wireStrokeObject();
  defaults["color"] = {{"r", 1}, {"g", 0}, {"b", 0}, {"a", "x"}};
  defaults["tool"] = "rectangle";
  defaults.erase("timestamp");
  const auto read = readStroke(defaults);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->color.a, 1);
  EXPECT_EQ(read->tool, DrawingTool::rectangle);
  EXPECT_EQ(read->points[0].pressure, 1);
  EXPECT_EQ(read->timestampMilliseconds, kNow);
}

TEST(DrawingWireReader, ArrowIsALineWithTheFlag) {
  auto object = wireStrokeObject();
  object["tool"] = "line";
  object["arrow"] = true;
  EXPECT_EQ(readStroke(object)->tool, DrawingTool::arrow);
  // Only a real true sets the flag. The number 1 leaves a plain line, and on any tool but "line"
  // the flag has no effect.
  object["arrow"] = 1;
  EXPECT_EQ(readStroke(object)->tool, DrawingTool::line);
  object["tool"] = "pen";
  object["arrow"] = true;
  EXPECT_EQ(readStroke(object)->tool, DrawingTool::pen);
}

TEST(DrawingWireReader, WrittenStrokesReadBackAsPrepared) {
  for (const auto tool : {DrawingTool::pen, DrawingTool::arrow, DrawingTool::rectangle, DrawingTool::eraser}) {
    auto stroke = strokeOf(37, tool, "round-trip", "someone");
    stroke.color = StrokeColor{0.2f, 0.4f, 0.6f, 0.8f};
    const auto packet = encodeDrawingStrokeEvent(stroke, "stroke", 15360, true);
    ASSERT_TRUE(packet);
    // Reads a minute after kNow, so a reader that put in its own time instead of the stroke's
    // would fail the timestamp check below.
    const auto event = EditorialDrawingWireEvent::read(*packet, drawer(), askedModerators(), kNow + 60'000);
    ASSERT_TRUE(event);
    const auto& read = std::get<EditorialDrawingWireEvent::Stroke>(event->value).stroke;
    // Compares with the points as prepared for sending, not with the stroke's own points, because
    // preparation may change them.
    const auto expectedPoints = stroke.wirePoints();
    EXPECT_EQ(read.id, stroke.id);
    EXPECT_EQ(read.authorId, "drawer");
    EXPECT_EQ(read.tool, tool);
    EXPECT_EQ(read.width, stroke.width);
    EXPECT_EQ(read.timestampMilliseconds, stroke.timestampMilliseconds);
    // Compared as hex text because colours travel in 8-bit steps; 0.2, 0.4, 0.6 and 0.8 are 51,
    // 102, 153 and 204 of 255.
    EXPECT_EQ(read.color.hexString(true), stroke.color.hexString(true));
    ASSERT_EQ(read.points.size(), expectedPoints.size());
    for (std::size_t index = 0; index < read.points.size(); ++index) {
      // Coordinates may lose a little precision on the way, while pressure has to come back
      // exactly.
      EXPECT_NEAR(read.points[index].x, expectedPoints[index].x, 1e-4);
      EXPECT_NEAR(read.points[index].y, expectedPoints[index].y, 1e-4);
      EXPECT_EQ(read.points[index].pressure, expectedPoints[index].pressure);
    }
  }
}

TEST(DrawingWireReader, TransientStrokesTravelOnlyAsProgress) {
  auto laser = wireStrokeObject();
  laser["tool"] = "laser";
  // The same laser object is refused as a finished stroke and accepted as progress, so the rule
  // hangs on the message type and not on the tool alone.
  EXPECT_FALSE(readDrawing(drawingStrokeEvent("stroke", laser), drawer()));
  const auto progress = readDrawing(drawingStrokeEvent("draw-progress", laser), drawer());
  ASSERT_TRUE(progress);
  EXPECT_EQ(std::get<EditorialDrawingWireEvent::DrawProgress>(progress->value).stroke.tool, DrawingTool::laser);
}

TEST(DrawingWireReader, ProgressPacketsAreLimitedTo1200Bytes) {
  auto event = drawingStrokeEvent("draw-progress", wireStrokeObject());
  // The size the message would have with an empty padding member, 13 characters more than now.
  // Adding size - base letters then gives exactly 1200 or 1201 bytes.
  const auto base = event.dump().size() + std::string(R"(,"padding":"")").size();
  for (const std::size_t size : {std::size_t(1200), std::size_t(1201)}) {
    event["padding"] = std::string(size - base, 'p');
    ASSERT_EQ(event.dump().size(), size);
    EXPECT_EQ(readDrawing(event, drawer()).has_value(), size == 1200) << size;
    event["type"] = "stroke";  // a finished stroke may be larger
    EXPECT_TRUE(readDrawing(event, drawer()));
    event["type"] = "draw-progress";
  }
}

TEST(DrawingWireReader, UndoClearAndHistoryRequests) {
  using Event = EditorialDrawingWireEvent;
  // The named "other" is ignored and the sender takes its place. Without a target the undo is
  // still valid, but an empty or non-string target refuses it.
  EXPECT_EQ(readDrawing({{"type", "undo"}, {"participantId", "other"}}, drawer()),
            (Event{Event::Undo{"drawer", std::nullopt}}));
  EXPECT_EQ(readDrawing({{"type", "undo"}, {"targetStrokeId", "s1"}}, drawer()), (Event{Event::Undo{"drawer", "s1"}}));
  EXPECT_FALSE(readDrawing({{"type", "undo"}, {"targetStrokeId", ""}}, drawer()));
  EXPECT_FALSE(readDrawing({{"type", "undo"}, {"targetStrokeId", 7}}, drawer()));

  EXPECT_FALSE(readDrawing({{"type", "clear"}}, drawer()));
  EXPECT_EQ(readDrawing({{"type", "clear"}}, drawingModerator()), (Event{Event::Clear{}}));

  EXPECT_EQ(readDrawing({{"type", "sync-request"}}, drawer()), (Event{Event::SyncRequest{"drawer", std::nullopt}}));
  const std::string upper = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  EXPECT_EQ(readDrawing({{"type", "sync-request"}, {"requestId", upper}}, drawer()),
            (Event{Event::SyncRequest{"drawer", kDrawingRequestID}}));
  // The bad ids have 0 as the version digit, c as the variant digit, or one character too few. A
  // null counts as a bad value and not as a missing one, so it is refused too.
  for (const Json& bad : {Json("3f2504e0-4f89-01d3-9a0c-0305e82c3301"), Json("3f2504e0-4f89-41d3-ca0c-0305e82c3301"),
                          Json(kDrawingRequestID.substr(1)), Json(nullptr), Json(5)}) {
    EXPECT_FALSE(readDrawing({{"type", "sync-request"}, {"requestId", bad}}, drawer())) << bad.dump();
    EXPECT_FALSE(readDrawing({{"type", "sync"}, {"strokes", Json::array()}, {"requestId", bad}}, drawingModerator()))
        << bad.dump();
  }
  for (const Json& object : {Json{{"type", "erase"}}, Json{{"type", 1}}, Json{{"kind", "clear"}}}) {
    EXPECT_FALSE(readDrawing(object, drawingModerator())) << object.dump();
  }
}

// Carries the request id, so an answer can be matched to the question it belongs to.
Json syncOf(const std::vector<Json>& strokes) {
  return Json{{"version", 1}, {"type", "sync"}, {"strokes", strokes}, {"requestId", kDrawingRequestID}};
}

Json strokeBy(const std::string& author, const std::string& id, const std::string& tool = "pen") {
  auto object = wireStrokeObject();
  object["participantId"] = author;
  object["id"] = id;
  object["tool"] = tool;
  return object;
}

TEST(DrawingWireReader, HistoryAnswerComesFromAnAskedModeratorAndKeepsAuthors) {
  using Event = EditorialDrawingWireEvent;
  // The author of a history stroke may also be given as authorId; participantId is not the only
  // accepted name.
  auto withAuthorId = strokeBy("x", "s3");
  withAuthorId.erase("participantId");
  withAuthorId["authorId"] = "carol";
  const auto answer =
      readDrawing(syncOf({strokeBy("alice", "s1"), strokeBy("bob", "s1"), strokeBy("alice", "s1"), withAuthorId}),
                  drawingModerator());
  ASSERT_TRUE(answer);
  const auto& sync = std::get<Event::Sync>(answer->value);
  // Duplicates are judged by author and id together, so alice/s1 and bob/s1 both stay and order is
  // kept.
  ASSERT_EQ(sync.strokes.size(), 3u);  // the second alice/s1 is left out
  EXPECT_EQ(sync.strokes[0].authorId, "alice");
  EXPECT_EQ(sync.strokes[1].authorId, "bob");
  EXPECT_EQ(sync.strokes[2].authorId, "carol");
  EXPECT_EQ(sync.requestId, kDrawingRequestID);

  // One stroke that may not be in history, here a pointer mark, refuses the whole answer and is
  // not just skipped. A stroke without an author does the same.
  EXPECT_FALSE(readDrawing(syncOf({strokeBy("alice", "s1"), strokeBy("alice", "p", "pointer")}), drawingModerator()));
  auto authorless = strokeBy("alice", "s1");
  authorless.erase("participantId");
  EXPECT_FALSE(readDrawing(syncOf({authorless}), drawingModerator()));
  EXPECT_FALSE(readDrawing(syncOf({strokeBy("alice", "s1")}), drawer()));
  // Being a moderator is not enough: "other-mod" was not asked, so the answer is refused.
  EXPECT_FALSE(readDrawing(syncOf({strokeBy("alice", "s1")}), participant("other-mod", "admin")));
  EXPECT_FALSE(readDrawing(syncOf({strokeBy("alice", "s1")}), participant("mod")));  // asked, but no moderator

  // What a moderator writes reads back with every author kept.
  std::vector<StrokeData> history;
  for (int index = 0; index < 300; ++index) {
    history.push_back(
        strokeOf(2, DrawingTool::line, "s" + std::to_string(index), "author" + std::to_string(index % 7)));
  }
  const auto packet = encodeDrawingSyncEvent(history, kDrawingRequestID);
  ASSERT_TRUE(packet);
  const auto back = EditorialDrawingWireEvent::read(*packet, drawingModerator(), askedModerators(), kNow);
  ASSERT_TRUE(back);
  const auto& strokes = std::get<Event::Sync>(back->value).strokes;
  ASSERT_FALSE(strokes.empty());
  // Only the newest stroke is checked, not the count, so the test does not require all 300 to fit
  // into the packet. 299 % 7 is 5, so its author is author5.
  EXPECT_EQ(strokes.back().id, "s299");
  EXPECT_EQ(strokes.back().authorId, "author" + std::to_string(299 % 7));
  EXPECT_EQ(
      std::get<Event::Sync>(readDrawing({{"type", "sync"}, {"strokes", Json::array()}}, drawingModerator())->value),
      (Event::Sync{{}, std::nullopt}));
}

TEST(DrawingWireReader, LegacyForms) {
  using Event = EditorialDrawingWireEvent;
  // The flat form keeps the stroke's members beside "type" with no object around them. Progress
  // without an id is given a fixed one.
  auto flat = wireStrokeObject();
  flat["type"] = "draw-progress";
  flat.erase("id");
  const auto progress = readDrawing(flat, drawer());
  ASSERT_TRUE(progress);
  EXPECT_EQ(std::get<Event::DrawProgress>(progress->value).stroke.id, "legacy-progress");
  flat["id"] = "flat-1";
  // A "stroke" member that is not an object does not spoil the message; the reader falls back to
  // the members at the top.
  flat["stroke"] = "not an object";
  EXPECT_EQ(std::get<Event::DrawProgress>(readDrawing(flat, drawer())->value).stroke.id, "flat-1");

  const auto wrapped = readDrawing({{"drawProgress", {{"_0", wireStrokeObject()}}}}, drawer());
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(std::holds_alternative<Event::DrawProgress>(wrapped->value));
  EXPECT_TRUE(std::holds_alternative<Event::Stroke>(readDrawing({{"stroke", wireStrokeObject()}}, drawer())->value));
  EXPECT_EQ(readDrawing({{"clear", Json::object()}}, drawingModerator()), (Event{Event::Clear{}}));
  EXPECT_FALSE(readDrawing({{"clear", Json::object()}}, drawer()));

  // The target may stand both at the top and inside the wrapper. Equal values count as one, while
  // s1 against s2 refuses the event, as there is no telling which stroke was meant.
  EXPECT_EQ(readDrawing({{"undo", {{"authorId", "x"}, {"targetStrokeId", "s1"}}}, {"targetStrokeId", "s1"}}, drawer()),
            (Event{Event::Undo{"drawer", "s1"}}));
  EXPECT_FALSE(
      readDrawing({{"undo", {{"authorId", "x"}, {"targetStrokeId", "s1"}}}, {"targetStrokeId", "s2"}}, drawer()));
  EXPECT_EQ(readDrawing({{"undo", {{"_0", {{"targetStrokeId", "s9"}}}}}}, drawer()),
            (Event{Event::Undo{"drawer", "s9"}}));

  // Here the request id stands outside the wrapper and must still be found; in the sync request
  // below it stands inside the "_0" payload.
  const auto legacySync =
      readDrawing({{"sync", {{"_0", Json::array({strokeBy("alice", "s1")})}}}, {"requestId", kDrawingRequestID}},
                  drawingModerator());
  ASSERT_TRUE(legacySync);
  EXPECT_EQ(std::get<Event::Sync>(legacySync->value).requestId, kDrawingRequestID);
  EXPECT_EQ(readDrawing({{"syncRequest", {{"_0", {{"requestId", kDrawingRequestID}}}}}}, drawer()),
            (Event{Event::SyncRequest{"drawer", kDrawingRequestID}}));
  EXPECT_FALSE(readDrawing({{"unknown", Json::object()}}, drawingModerator()));
}

TEST(LegacyDrawingMerge, OneValueStandsSeveralOnlyWhenEqualStrings) {
  struct Case {
    Json top;
    Json wrapper;
    Json payload;
    // Tells "field not set" apart from "field set to null". Null marks a conflict, so it cannot
    // pass for a field that was never there.
    std::optional<Json> expected;  // none: nothing set
  };
  const Json none = Json::object();
  // A value found in one place is passed on as it is, even a 5. Found in several places it must be
  // the same string in each: two equal 5s give null just as "a" against "b" does.
  for (const auto& [top, wrapper, payload, expected] : {
           Case{none, none, none, std::nullopt},
           Case{{{"k", "a"}}, none, none, Json("a")},
           Case{none, none, {{"k", 5}}, Json(5)},
           Case{{{"k", "a"}}, {{"k", "a"}}, {{"k", "a"}}, Json("a")},
           Case{{{"k", "a"}}, {{"k", "b"}}, none, Json(nullptr)},
           Case{{{"k", 5}}, {{"k", 5}}, none, Json(nullptr)},
       }) {
    Json into = Json::object();
    mergeLegacyDrawingField(into, "k", top, wrapper, &payload);
    if (expected) {
      EXPECT_EQ(into["k"], *expected) << top.dump() << wrapper.dump() << payload.dump();
    } else {
      EXPECT_FALSE(into.contains("k"));
    }
  }
}

class DrawingWireFromRoomTest : public ConferenceRoomTest {};

// An owner role the participant could have given itself is no moderator's.
TEST_F(DrawingWireFromRoomTest, SelfDeclaredOwnerCannotClear) {
  const auto player = join("player", "Player");
  platform::room::ParticipantPermissions selfEditing;
  // The only difference between "self" and "granted": both carry the owner role, but this one may
  // edit its own metadata and could have written the role itself.
  selfEditing.canUpdateMetadata = true;
  const auto self = join("self", "Self", {{"qel.role", "owner"}}, selfEditing);
  const auto granted = join("granted", "Granted", {{"qel.role", "owner"}});
  // The joins have to be seen by "player" first, because the lambda below dereferences
  // remoteParticipant without a check.
  runAll();
  const Json clear{{"version", 1}, {"type", "clear"}};
  const auto readFrom = [&](const std::string& identity) {
    // The set of asked moderators is empty: a clear needs a moderator's role but, unlike a history
    // answer, no earlier question.
    return EditorialDrawingWireEvent::read(
        packetOf(clear.dump()), AuthenticatedEditorialParticipant::from(*player->remoteParticipant(identity)), {},
        kNow);
  };
  EXPECT_FALSE(readFrom("self"));
  EXPECT_TRUE(readFrom("granted"));
}

}  // namespace drawing_wire_reader_test
}  // namespace qel::conference
