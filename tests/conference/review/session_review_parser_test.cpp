/*
 * Feeds JSON payloads to the review parser and checks which are read, what the records then hold,
 * and which are refused. Builders produce a valid frame, stroke, note and snapshot, each nested in
 * the next larger one where it belongs. The rule tests apply one named change to a fresh snapshot
 * and ask only whether it still reads, so a refusal can be traced to that change. Note details,
 * invalidation notices and drawing progress have their own entry points and are tested separately.
 * Refusal is always an empty optional, and a single bad element refuses the whole payload.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/review/session_review_parser.hpp"

namespace qel::conference {
namespace {

using Json = nlohmann::json;

constexpr const char* kReviewRoom = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
constexpr const char* kReviewSession = "123e4567-e89b-12d3-a456-426614174000";
// Upper case, unlike the other ids, so the tests can see that a frame id is kept as sent and not
// folded the way a digest is.
constexpr const char* kReviewFrame = "9B2D4C6E-1A3F-4B5D-8C7E-0F1A2B3C4D5E";
constexpr const char* kReviewNote = "5a6b7c8d-9e0f-4a1b-b2c3-d4e5f6a7b8c9";

// The parser takes raw bytes, so text that is not valid JSON can be passed as well. Callers must
// hand over a std::string or a Json: a bare literal converts equally well to both and would make
// the call ambiguous.
std::vector<std::uint8_t> reviewPayloadBytes(const std::string& text) { return {text.begin(), text.end()}; }
std::vector<std::uint8_t> reviewPayloadBytes(const Json& json) { return reviewPayloadBytes(json.dump()); }

// The empty sourceName is deliberate, since that text may be empty while streamId may not. The
// source is larger than the still, which shows that the still's size limit does not apply to the
// source.
Json framePayload() {
  return {{"id", kReviewFrame},
          {"reference",
           {{"streamId", "presenter-1"},
            {"streamStartTime", "2024-05-01T12:00:00Z"},
            {"sourceName", ""},
            {"mediaTimeUs", "3723456789"},
            {"rateNumerator", 30000},
            {"rateDenominator", 1001},
            {"sourceWidth", 3840},
            {"sourceHeight", 2160}}},
          {"image",
           {{"mimeType", "image/jpeg"},
            {"representation", "browser-srgb-preview"},
            {"sha256", std::string(64, 'a')},
            {"width", 1920},
            {"height", 1080}}}};
}

// Coordinates mix integers and fractions because both must read as numbers. The second point has
// no pressure, which is allowed. Json::array is spelled out so that the braces cannot be taken for
// an object.
Json strokePayload() {
  return {{"id", "stroke-1"},
          {"participantId", "alice"},
          {"tool", "pen"},
          {"color", "#FF0000"},
          {"width", 4},
          {"timestamp", 1714564800000},
          {"points", Json::array({{{"x", 0}, {"y", 0.25}, {"pressure", 0.5}}, {{"x", 1.0}, {"y", 1}}})}};
}

// Has a strokeCount but no strokes, which is the form a note takes inside a snapshot. The note
// detail test adds the strokes itself.
Json notePayload() {
  return {{"id", kReviewNote},
          {"frame", framePayload()},
          {"content", "Grade is warm"},
          {"authorIdentity", "bob"},
          {"authorName", "Bob"},
          {"strokeCount", 0},
          {"createdAt", "2024-05-01T12:00:00.123Z"}};
}

// The baseline for the change tables. It has to read as it stands, or the rows that expect a
// refusal would pass for the wrong reason. It carries no room id and no mode: the first is an
// argument to the parser, the second follows from the frame.
Json snapshotPayload() {
  return {{"version", 1},
          {"sessionId", kReviewSession},
          {"revision", "12"},
          {"canPresent", true},
          {"hasMoreNotes", false},
          {"presenterIdentity", "presenter-1"},
          {"presenterName", "Pat"},
          {"drawings", Json::array({strokePayload()})},
          {"notes", Json::array({notePayload()})},
          {"frame", framePayload()}};
}

std::optional<SessionReviewSnapshot> snapshotOf(const Json& payload) {
  return SessionReviewParser::snapshot(reviewPayloadBytes(payload), kReviewRoom);
}

TEST(SessionReviewParser, ReadsAHeldSnapshot) {
  auto payload = snapshotPayload();
  payload["mode"] = "live";  // never read
  // Overwrites the lower-case digest so that the comparison with expectedFrame proves the folding.
  payload["frame"]["image"]["sha256"] = std::string(64, 'C');
  const auto snapshot = snapshotOf(payload);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->v, 1);
  EXPECT_EQ(snapshot->roomId, kReviewRoom);
  EXPECT_EQ(snapshot->sessionId, kReviewSession);
  EXPECT_EQ(snapshot->revision, "12");
  EXPECT_EQ(snapshot->revisionNumber, 12);
  EXPECT_TRUE(snapshot->canPresent);
  EXPECT_EQ(snapshot->mode, SessionReviewMode::held);
  // The payload has no such time, so the field stays empty instead of being made up from the
  // clock.
  EXPECT_EQ(snapshot->updatedAt, "");

  // Some values come from outside the frame object: the session and the display name from the
  // snapshot, the room from the caller. The source name and source size are checked on reading but
  // have no place among these arguments.
  const SessionReviewFrame expectedFrame(kReviewFrame, kReviewSession, kReviewRoom, "3723456789", std::nullopt, 30000,
                                         1001, "browser-srgb-preview", std::string(64, 'c'), 0, 1920, 1080,
                                         "presenter-1", "Pat", "2024-05-01T12:00:00Z", std::nullopt);
  EXPECT_EQ(snapshot->currentFrame, expectedFrame);

  ASSERT_EQ(snapshot->drawings.size(), 1u);
  const auto& stroke = snapshot->drawings[0];
  EXPECT_EQ(stroke.frameId, kReviewFrame);
  // The number sent as timestamp is kept as decimal text.
  EXPECT_EQ(stroke.createdAt, "1714564800000");
  EXPECT_EQ(stroke.points, (std::vector<SessionReviewPoint>{{0, 0.25, 0.5}, {1, 1, std::nullopt}}));
  EXPECT_FALSE(stroke.authorDisplayName || stroke.receivedAt);

  ASSERT_EQ(snapshot->notes.size(), 1u);
  const auto& note = snapshot->notes[0];
  EXPECT_EQ(note.noteId, kReviewNote);
  EXPECT_EQ(note.roomId, kReviewRoom);
  EXPECT_EQ(note.sessionId, kReviewSession);
  // The presenter's name is given only to the current frame. A frame inside a note may have been
  // captured under someone else, so its name stays absent.
  EXPECT_EQ(note.frame.capturedByDisplayName, std::nullopt);
  // Notes arrive without a title, so displayTitle() goes on to the body.
  EXPECT_EQ(note.title, "");
  EXPECT_EQ(note.body, "Grade is warm");
  EXPECT_EQ(note.createdByParticipantId, "bob");
  EXPECT_EQ(note.createdByDisplayName, "Bob");
  // Only createdAt is sent, and it serves as the update time too.
  EXPECT_EQ(note.updatedAt, note.createdAt);
}

// A null frame means live, whatever "mode" says. The key itself must still be there, as the "no
// frame key" row in SnapshotKeys shows, so a forgotten frame is not mistaken for a live session.
TEST(SessionReviewParser, ALiveSnapshotHasNoFrameAndNoDrawings) {
  auto payload = snapshotPayload();
  payload["frame"] = nullptr;
  EXPECT_FALSE(snapshotOf(payload));  // a drawing without a frame
  payload["drawings"] = Json::array();
  payload["mode"] = "held";
  const auto snapshot = snapshotOf(payload);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->mode, SessionReviewMode::live);
  EXPECT_FALSE(snapshot->currentFrame);
}

// One change to a valid snapshot, and whether it still reads.
struct SnapshotChange {
  const char* name;
  // Edits the payload in place; it may also replace it entirely, as the "not an object" row does.
  std::function<void(Json&)> apply;
  bool reads;
};

void expectChanges(const std::vector<SnapshotChange>& changes) {
  for (const auto& change : changes) {
    // Built anew for each row, so that one change cannot leak into the next.
    auto payload = snapshotPayload();
    change.apply(payload);
    EXPECT_EQ(snapshotOf(payload).has_value(), change.reads) << change.name;
  }
}

// Types are strict but numbers compare by value: 1.0 is accepted as version 1, while true and "1"
// are not. The revision must be text in canonical decimal form and not negative, so "-1" fails
// although canonicalDecimalInt64 would read it.
TEST(SessionReviewParser, SnapshotKeys) {
  expectChanges({
      {"version 1.0", [](Json& p) { p["version"] = 1.0; }, true},
      {"version true", [](Json& p) { p["version"] = true; }, false},
      {"version \"1\"", [](Json& p) { p["version"] = "1"; }, false},
      {"version 2", [](Json& p) { p["version"] = 2; }, false},
      {"session not a UUID", [](Json& p) { p["sessionId"] = "session-1"; }, false},
      {"revision 12", [](Json& p) { p["revision"] = 12; }, false},
      {"revision 012", [](Json& p) { p["revision"] = "012"; }, false},
      {"revision -1", [](Json& p) { p["revision"] = "-1"; }, false},
      {"revision +12", [](Json& p) { p["revision"] = "+12"; }, false},
      {"canPresent 1", [](Json& p) { p["canPresent"] = 1; }, false},
      {"no hasMoreNotes", [](Json& p) { p.erase("hasMoreNotes"); }, false},
      {"no presenterIdentity", [](Json& p) { p.erase("presenterIdentity"); }, false},
      {"presenterName null", [](Json& p) { p["presenterName"] = nullptr; }, false},
      {"no frame key", [](Json& p) { p.erase("frame"); }, false},
      {"frame a string", [](Json& p) { p["frame"] = kReviewFrame; }, false},
      {"drawings with a number", [](Json& p) { p["drawings"].push_back(1); }, false},
      {"notes an object", [](Json& p) { p["notes"] = notePayload(); }, false},
      {"not an object", [](Json& p) { p = Json::array({p}); }, false},
  });
}

TEST(SessionReviewParser, ListBounds) {
  const auto withCopies = [](const char* key, Json element, std::size_t count) {
    // Captures by value because the returned lambda runs after withCopies has returned and its
    // parameters are gone.
    return [=](Json& p) {
      p[key] = Json::array();
      for (std::size_t i = 0; i < count; ++i) p[key].push_back(element);
    };
  };
  auto badNote = notePayload();
  // One above the limit of 128, so the note is bad while everything around it is valid.
  badNote["strokeCount"] = 129;
  expectChanges({
      {"128 drawings", withCopies("drawings", strokePayload(), 128), true},
      {"129 drawings", withCopies("drawings", strokePayload(), 129), false},
      {"200 notes", withCopies("notes", notePayload(), 200), true},
      {"201 notes", withCopies("notes", notePayload(), 201), false},
      {"one bad note among 199",
       [&](Json& p) {
         // Calls the returned lambda at once to fill the list, which must happen before index 100
         // can be replaced. The list is within its bound, so the refusal comes from the one note:
         // bad elements are not skipped.
         withCopies("notes", notePayload(), 199)(p);
         p["notes"][100] = badNote;
       },
       false},
  });
}

// The MIME type must match in exact case, whereas the frame id may be in either case. Text limits
// count bytes and are inclusive: 160 pass, 161 do not. The fixture's 1920 x 1080 still obeys the
// same two limits as isValidReviewStillSize.
TEST(SessionReviewParser, FrameRules) {
  const auto image = [](const char* key, Json value) { return [=](Json& p) { p["frame"]["image"][key] = value; }; };
  const auto reference = [](const char* key, Json value) {
    return [=](Json& p) { p["frame"]["reference"][key] = value; };
  };
  const auto size = [](int width, int height) {
    return [=](Json& p) {
      p["frame"]["image"]["width"] = width;
      p["frame"]["image"]["height"] = height;
    };
  };
  expectChanges({
      {"mime type in upper case", image("mimeType", "image/JPEG"), false},
      {"other representation", image("representation", "browser-p3-preview"), false},
      {"short digest", image("sha256", std::string(63, 'a')), false},
      {"1920 x 1080", size(1920, 1080), true},
      {"1920 x 1081", size(1920, 1081), false},
      {"1921 x 1", size(1921, 1), false},
      {"0 x 100", size(0, 100), false},
      {"width 1920.5", image("width", 1920.5), false},
      {"empty streamId", reference("streamId", ""), false},
      {"streamId of 160 bytes", reference("streamId", std::string(160, 's')), true},
      {"streamId of 161 bytes", reference("streamId", std::string(161, 's')), false},
      {"sourceName of 257 bytes", reference("sourceName", std::string(257, 'n')), false},
      {"media time 007", reference("mediaTimeUs", "007"), false},
      {"media time -1", reference("mediaTimeUs", "-1"), false},
      {"rate 1000001", reference("rateNumerator", 1000001), false},
      {"rate 0", reference("rateDenominator", 0), false},
      {"source width 16385", reference("sourceWidth", 16385), false},
      {"no source height", [](Json& p) { p["frame"]["reference"].erase("sourceHeight"); }, false},
      {"frame id lower-case", [](Json& p) { p["frame"]["id"] = "9b2d4c6e-1a3f-4b5d-8c7e-0f1a2b3c4d5e"; }, true},
      {"no image", [](Json& p) { p["frame"].erase("image"); }, false},
  });
}

// The parser knows fewer tool names than drawingTool(): "rect" reads, but "rectangle", "arrow" and
// "laser" are refused. Widths from 0.5 to 64 are allowed, both ends included, and a stroke needs
// at least two points.
TEST(SessionReviewParser, StrokeRules) {
  const auto stroke = [](const char* key, Json value) { return [=](Json& p) { p["drawings"][0][key] = value; }; };
  // Edits the second point, which has no pressure in the fixture, so the pressure rows add the
  // key. Leaving it out is fine, but sending null is not.
  const auto point = [](const char* key, Json value) {
    return [=](Json& p) { p["drawings"][0]["points"][1][key] = value; };
  };
  expectChanges({
      {"tool rectangle", stroke("tool", "rectangle"), false},
      {"tool arrow", stroke("tool", "arrow"), false},
      {"tool laser", stroke("tool", "laser"), false},
      {"tool rect", stroke("tool", "rect"), true},
      {"width 0.4", stroke("width", 0.4), false},
      {"width 0.5", stroke("width", 0.5), true},
      {"width 64", stroke("width", 64), true},
      {"width 64.5", stroke("width", 64.5), false},
      {"timestamp 0", stroke("timestamp", 0), false},
      {"timestamp 1.5", stroke("timestamp", 1.5), false},
      {"colour without #", stroke("color", "FF0000"), false},
      {"colour with alpha", stroke("color", "#ff000080"), true},
      {"id of 161 bytes", stroke("id", std::string(161, 'i')), false},
      {"one point", [](Json& p) { p["drawings"][0]["points"].erase(1); }, false},
      {"no points", stroke("points", Json::array()), false},
      {"pressure null", point("pressure", nullptr), false},
      {"pressure 1.5", point("pressure", 1.5), false},
      {"x 1.0", point("x", 1.0), true},
      {"x 1.0001", point("x", 1.0001), false},
      {"x true", point("x", true), false},
      {"y -0.1", point("y", -0.1), false},
  });
  // 256 points read, 257 do not.
  for (const std::size_t count : {256u, 257u}) {
    auto payload = snapshotPayload();
    payload["drawings"][0]["points"] = Json::array();
    for (std::size_t i = 0; i < count; ++i) payload["drawings"][0]["points"].push_back({{"x", 0.5}, {"y", 0.5}});
    EXPECT_EQ(snapshotOf(payload).has_value(), count == 256) << count;
  }
}

// Here a wrong type does not refuse the stroke, unlike the other stroke fields. The arrow simply
// reads as false, and a pen never gets one.
TEST(SessionReviewParser, OnlyALineWithJSONTrueCarriesAnArrow) {
  const struct {
    const char* tool;
    Json arrow;
    bool expected;
  } cases[] = {
      {"line", true, true}, {"line", "yes", false}, {"line", 1, false}, {"line", nullptr, false}, {"pen", true, false},
  };
  for (const auto& [tool, arrow, expected] : cases) {
    auto object = strokePayload();
    object["tool"] = tool;
    object["arrow"] = arrow;
    // Called with parsed JSON instead of bytes. The frame id is passed in because a stroke object
    // does not name its frame.
    const auto stroke = SessionReviewParser::stroke(object, kReviewFrame);
    ASSERT_TRUE(stroke) << tool << arrow;
    EXPECT_EQ(stroke->arrow, expected) << tool << arrow;
  }
  auto object = strokePayload();
  object["tool"] = "line";
  EXPECT_FALSE(SessionReviewParser::stroke(object, kReviewFrame)->arrow);  // no key
}

// A strokeCount of 128 reads although no strokes are sent, because inside a snapshot the count is
// only checked for its range. Content is limited to 16000 bytes and may be empty, as may the
// author's identity.
TEST(SessionReviewParser, NoteRules) {
  const auto note = [](const char* key, Json value) { return [=](Json& p) { p["notes"][0][key] = value; }; };
  expectChanges({
      {"content of 16000 bytes", note("content", std::string(16000, 'c')), true},
      {"content of 16001 bytes", note("content", std::string(16001, 'c')), false},
      {"empty content and author", [](Json& p) { p["notes"][0]["content"] = p["notes"][0]["authorIdentity"] = ""; },
       true},
      {"author name of 513 bytes", note("authorName", std::string(513, 'n')), false},
      {"createdAt without a zone", note("createdAt", "2024-05-01T12:00:00"), false},
      {"createdAt without fraction", note("createdAt", "2024-05-01T12:00:00+01:00"), true},
      {"strokeCount -1", note("strokeCount", -1), false},
      {"strokeCount 128", note("strokeCount", 128), true},
      {"frame with a bad digest", [](Json& p) { p["notes"][0]["frame"]["image"]["sha256"] = "x"; }, false},
  });
}

// The detail payload names neither room nor session, so both are arguments.
std::optional<SessionReviewNoteDetail> noteDetailOf(const Json& payload) {
  return SessionReviewParser::noteDetail(reviewPayloadBytes(payload), kReviewRoom, "");
}

// A detail answers for one note, so zero or two notes are refused. The strokes sent must match
// strokeCount, which would expose a shortened list; only with a count of 0 may the key be left
// out. Each stroke takes its frame id from the note's frame.
TEST(SessionReviewParser, NoteDetails) {
  auto note = notePayload();
  note["strokeCount"] = 2;
  note["strokes"] = Json::array({strokePayload(), strokePayload()});
  const Json payload = {{"version", 1}, {"notes", Json::array({note})}};
  const auto detail = noteDetailOf(payload);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->v, 1);
  EXPECT_EQ(detail->note.sessionId, "");
  ASSERT_EQ(detail->drawings.size(), 2u);
  EXPECT_EQ(detail->drawings[1].frameId, kReviewFrame);

  // Works on a copy, so every check below starts from the same valid payload with two strokes.
  const auto changed = [&](const std::function<void(Json&)>& apply) {
    Json copy = payload;
    apply(copy);
    return noteDetailOf(copy).has_value();
  };
  EXPECT_FALSE(changed([](Json& p) { p["notes"].push_back(p["notes"][0]); }));
  EXPECT_FALSE(changed([](Json& p) { p["notes"] = Json::array(); }));
  EXPECT_FALSE(changed([](Json& p) { p["notes"][0]["strokes"] = strokePayload(); }));
  // Two strokes are sent, so a count of 3 fails although it is within range.
  EXPECT_FALSE(changed([](Json& p) { p["notes"][0]["strokeCount"] = 3; }));
  EXPECT_FALSE(changed([](Json& p) { p["notes"][0]["strokes"][1]["tool"] = "laser"; }));
  EXPECT_FALSE(changed([](Json& p) { p["version"] = "1"; }));
  EXPECT_TRUE(changed([](Json& p) {
    p["notes"][0].erase("strokes");
    p["notes"][0]["strokeCount"] = 0;
  }));
  EXPECT_FALSE(changed([](Json& p) { p["notes"][0].erase("strokes"); }));  // count 2, none sent
}

// The second argument tells who sent the notice. It must be absent for the notice to be read, so a
// participant cannot trigger an invalidation with an otherwise identical payload.
TEST(SessionReviewParser, InvalidationNoticesComeOnlyFromTheService) {
  const Json notice = {{"version", 1}, {"type", "review-updated"}, {"sessionId", kReviewSession}, {"reason", "held"}};
  const auto read = SessionReviewParser::invalidation(reviewPayloadBytes(notice), std::nullopt);
  ASSERT_TRUE(read);
  SessionReviewInvalidation expected;
  expected.v = 1;
  // The wire type "review-updated" is translated to this one. The sent reason is not carried over,
  // and since the notice has no revision, "0" takes its place.
  expected.type = "review_state_invalidated";
  expected.sessionId = kReviewSession;
  expected.revision = "0";
  EXPECT_EQ(*read, expected);

  EXPECT_FALSE(SessionReviewParser::invalidation(reviewPayloadBytes(notice), std::string("participant")));
  Json otherType = notice;
  // The translated name is refused on the wire, so the two names are not interchangeable.
  otherType["type"] = "review_state_invalidated";
  EXPECT_FALSE(SessionReviewParser::invalidation(reviewPayloadBytes(otherType), std::nullopt));

  // A valid notice padded with blanks to 512 and to 513 bytes.
  const std::string text = notice.dump();
  // Trailing blanks are legal JSON, so only the length differs between the two calls. The limit is
  // 512 bytes, inclusive. The notice must stay shorter than that, or the unsigned subtraction
  // would wrap.
  EXPECT_TRUE(
      SessionReviewParser::invalidation(reviewPayloadBytes(text + std::string(512 - text.size(), ' ')), std::nullopt));
  EXPECT_FALSE(
      SessionReviewParser::invalidation(reviewPayloadBytes(text + std::string(513 - text.size(), ' ')), std::nullopt));
  // Broken JSON gives an empty result and no exception reaches the caller.
  EXPECT_FALSE(SessionReviewParser::invalidation(reviewPayloadBytes(std::string("{")), std::nullopt));
}

// The envelope and the drawing inside it each have a version, and both are checked. Session and
// frame ids must be present and well formed, so a receiver can tell which still the progress
// belongs to.
TEST(SessionReviewParser, DrawingProgressEnvelopes) {
  const Json message = {{"version", 1},
                        {"sessionId", kReviewSession},
                        {"frameId", kReviewFrame},
                        {"drawing", {{"version", 1}, {"type", "draw-progress"}, {"stroke", strokePayload()}}}};
  const auto envelope = SessionReviewParser::drawingProgressEnvelope(reviewPayloadBytes(message));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->sessionId, kReviewSession);
  EXPECT_EQ(envelope->frameId, kReviewFrame);
  // The stroke stays JSON here, equal to what was sent. Reading its fields is left to
  // SessionReviewParser::stroke, which needs the frame id as well.
  EXPECT_EQ(envelope->stroke, strokePayload());

  const std::string text = message.dump();
  // The same padding method as for notices, with a limit of 1200 bytes.
  EXPECT_TRUE(
      SessionReviewParser::drawingProgressEnvelope(reviewPayloadBytes(text + std::string(1200 - text.size(), ' '))));
  EXPECT_FALSE(
      SessionReviewParser::drawingProgressEnvelope(reviewPayloadBytes(text + std::string(1201 - text.size(), ' '))));

  // Each lambda has its own type, so the vector needs std::function to hold them together. Every
  // entry breaks one rule on a fresh copy of the message.
  for (const auto& apply : std::vector<std::function<void(Json&)>>{
           [](Json& m) { m["frameId"] = "frame-1"; },
           [](Json& m) { m["drawing"]["version"] = 2; },
           [](Json& m) { m["drawing"]["type"] = "stroke"; },
           [](Json& m) { m["drawing"]["stroke"] = Json::array(); },
           [](Json& m) { m.erase("sessionId"); },
       }) {
    Json copy = message;
    apply(copy);
    EXPECT_FALSE(SessionReviewParser::drawingProgressEnvelope(reviewPayloadBytes(copy))) << copy.dump();
  }
}

}  // namespace
}  // namespace qel::conference
