/*
 * Turns received JSON bytes into session review records, or into no value. The readers of bytes
 * parse them to an object, check the protocol version and then test the members in turn. The
 * snapshot and note readers hand nested objects down to the frame, note, stroke and point readers,
 * which also work alone on JSON that is already parsed. Several payload helpers return pointers
 * into the parsed tree, so the root must outlive them, and records are filled by copying once the
 * checks have passed. No state is kept between calls.
 */
#include "conference/review/session_review_parser.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "conference/review/session_review_protocol.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"
#include "conference/review/session_review_text_rules.hpp"
#include "platform/data/json.hpp"
#include "services/room_info.hpp"

namespace qel::conference {
namespace {

using Json = nlohmann::json;

// The message limits apply to the raw payload before parsing, the text limits to the decoded
// string in bytes, not characters.
constexpr std::size_t kMaximumInvalidationBytes = 512;
constexpr std::size_t kMaximumDrawingProgressBytes = 1200;
// Shared by several short texts: the participant and stroke ids of a stroke, and the stream id and
// start time of a frame.
constexpr std::size_t kMaximumParticipantBytes = 160;
constexpr std::size_t kMaximumSourceNameBytes = 256;
constexpr std::size_t kMaximumNoteContentBytes = 16000;
constexpr std::size_t kMaximumAuthorIdentityBytes = 256;
constexpr std::size_t kMaximumAuthorNameBytes = 512;
// Bounds the numerator and the denominator of a frame rate separately; the quotient itself is not
// limited.
constexpr std::int64_t kMaximumRate = 1'000'000;
constexpr std::int64_t kMaximumSourceSide = 16384;

// A present member, null included: null is a value of the wrong type for
// every reader below, never an absence.
const Json* payloadMember(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Null covers both a missing key and a value of another type, so callers cannot tell the two
// apart.
const std::string* payloadString(const Json& object, std::string_view key) {
  const Json* value = payloadMember(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// Both bounds are inclusive. A least of 0 still requires the key to be there as a string, but lets
// it be empty.
const std::string* payloadStringOfBytes(const Json& object, std::string_view key, std::size_t least, std::size_t most) {
  const std::string* text = payloadString(object, key);
  return text && text->size() >= least && text->size() <= most ? text : nullptr;
}

// The result has three states: true, false and no value. Testing the optional alone asks whether a
// boolean is present, not whether it is true.
std::optional<bool> payloadBool(const Json& object, std::string_view key) {
  const Json* value = payloadMember(object, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// A JSON number that holds a whole value within 64 bits (1.0 counts as 1).
std::optional<std::int64_t> payloadInteger(const Json& object, std::string_view key) {
  const Json* value = payloadMember(object, key);
  if (!value) return std::nullopt;
  // Whatever reason the reader has for failing is dropped here, leaving plain absence.
  auto read = platform::readJsonInteger<std::int64_t>(*value);
  return read ? std::optional(*read) : std::nullopt;
}

// Inclusive at both ends, so a range of 1 to 16384 accepts 1 and 16384 and refuses 0 and 16385.
std::optional<std::int64_t> payloadIntegerIn(const Json& object, std::string_view key, std::int64_t least,
                                             std::int64_t most) {
  const auto value = payloadInteger(object, key);
  return value && *value >= least && *value <= most ? value : std::nullopt;
}

// A finite JSON number (never true or false) as a double.
std::optional<double> payloadNumber(const Json& object, std::string_view key) {
  const Json* value = payloadMember(object, key);
  // A number written as a string, such as "0.5", is refused, not converted.
  if (!value || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  return std::isfinite(number) ? std::optional(number) : std::nullopt;
}

std::optional<double> payloadNumberIn(const Json& object, std::string_view key, double least, double most) {
  const auto value = payloadNumber(object, key);
  return value && *value >= least && *value <= most ? value : std::nullopt;
}

const Json* payloadObject(const Json& object, std::string_view key) {
  const Json* value = payloadMember(object, key);
  return value && value->is_object() ? value : nullptr;
}

// An array whose elements are all objects.
const Json* payloadObjectList(const Json& object, std::string_view key) {
  const Json* value = payloadMember(object, key);
  if (!value || !value->is_array()) return nullptr;
  // An empty array passes this loop and is returned, so callers that need elements must check the
  // size themselves.
  for (const Json& element : *value) {
    if (!element.is_object()) return nullptr;
  }
  return value;
}

bool hasProtocolVersion(const Json& object) {
  // Compares an optional with a plain number: a missing or non-integer version is no value, which
  // equals no number, so it fails without a separate test.
  return payloadInteger(object, "version") == SessionReviewProtocol::protocolVersion;
}

const std::string* canonicalUUIDMember(const Json& object, std::string_view key) {
  const std::string* text = payloadString(object, key);
  return text && services::isCanonicalUUIDString(*text) ? text : nullptr;
}

// A canonical decimal text that is not negative.
std::optional<std::int64_t> canonicalCount(const std::string* text) {
  // Accepting null lets callers pass a payloadString result straight in. A value coming back then
  // also proves that the pointer was not null, which snapshot and frame rely on when they later
  // copy the text.
  if (!text) return std::nullopt;
  const auto value = canonicalDecimalInt64(*text);
  return value && *value >= 0 ? value : std::nullopt;
}

std::optional<Json> parseReviewPayload(SessionReviewParser::Bytes bytes) {
  auto parsed = platform::parseJson(bytes);
  // An array or a bare number is valid JSON but is refused here, because the readers look members
  // up by key.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A note's body is shown to everyone in the room, as chat is: it gets
// chat's objectionable-content mask.
std::string noteBody(const std::string& content) { return ObjectionableContentFilter::mask(content); }

// An exact, case-sensitive match: "Pen" is refused.
bool isCommittedTool(std::string_view tool) {
  return tool == "pen" || tool == "line" || tool == "rect" || tool == "circle" || tool == "eraser";
}

// All or nothing: with three elements of which the second fails, the third is not read and the
// first is discarded. An empty list gives an empty vector, which is a success and differs from no
// value.
template <class Element, class Read>
std::optional<std::vector<Element>> readEveryElement(const Json& list, Read read) {
  std::vector<Element> elements;
  elements.reserve(list.size());
  for (const Json& object : list) {
    auto element = read(object);
    if (!element) return std::nullopt;
    elements.push_back(std::move(*element));
  }
  return elements;
}

}  // namespace

// Checks the plain members and list sizes first, then reads the frame, then the strokes, which
// need the frame's id, and the notes. The result is filled at the end, so a refusal leaves nothing
// half built.
std::optional<SessionReviewSnapshot> SessionReviewParser::snapshot(Bytes body, std::string_view roomID) {
  const auto root = parseReviewPayload(body);
  if (!root || !hasProtocolVersion(*root)) return std::nullopt;
  const std::string* sessionId = canonicalUUIDMember(*root, "sessionId");
  if (!sessionId) return std::nullopt;
  const std::string* revision = payloadString(*root, "revision");
  // The revision is kept twice, as the received text and as this number; a negative or
  // non-canonical text refuses the snapshot.
  const auto revisionNumber = canonicalCount(revision);
  if (!revisionNumber) return std::nullopt;
  const auto canPresent = payloadBool(*root, "canPresent");
  // hasMoreNotes and presenterIdentity must be present with the right type, but their values are
  // not carried into the result. The value of canPresent may be false; what is refused is its
  // absence.
  if (!canPresent || !payloadBool(*root, "hasMoreNotes") || !payloadString(*root, "presenterIdentity")) {
    return std::nullopt;
  }
  // Becomes the capturedByDisplayName of the current frame. An empty name is accepted.
  const std::string* presenterName = payloadString(*root, "presenterName");
  if (!presenterName) return std::nullopt;
  const Json* drawings = payloadObjectList(*root, "drawings");
  // The size is tested before any element is converted, so an oversized list costs no stroke
  // reading.
  if (!drawings || drawings->size() > std::size_t(SessionReviewProtocol::maxDrawings)) return std::nullopt;
  const Json* notes = payloadObjectList(*root, "notes");
  if (!notes || notes->size() > std::size_t(SessionReviewProtocol::maxNotes)) return std::nullopt;
  const Json* frameValue = payloadMember(*root, "frame");
  // The key must be there even when no frame is held: null says so explicitly, while a missing key
  // refuses the snapshot.
  if (!frameValue || !(frameValue->is_null() || frameValue->is_object())) return std::nullopt;

  std::optional<SessionReviewFrame> currentFrame;
  if (frameValue->is_object()) {
    currentFrame = frame(*frameValue, roomID, *sessionId, *presenterName);
    if (!currentFrame) return std::nullopt;
  }
  // Strokes get their frame id from here, not from their own JSON. With no frame the id is empty,
  // and the check after the lists refuses any strokes read with it.
  const std::string frameId = currentFrame ? currentFrame->frameId : std::string();
  auto strokes =
      readEveryElement<SessionReviewStroke>(*drawings, [&](const Json& object) { return stroke(object, frameId); });
  if (!strokes) return std::nullopt;
  auto summaries = readEveryElement<SessionReviewNoteSummary>(
      *notes, [&](const Json& object) { return noteSummary(object, roomID, *sessionId); });
  if (!summaries) return std::nullopt;
  // Drawings belong to a held frame, so strokes with a null frame contradict each other. An empty
  // drawings list with a null frame is the normal live case.
  if (!strokes->empty() && !currentFrame) return std::nullopt;

  SessionReviewSnapshot result;
  result.v = SessionReviewProtocol::protocolVersion;
  result.roomId = std::string(roomID);
  result.sessionId = *sessionId;
  result.revision = *revision;
  result.revisionNumber = *revisionNumber;
  result.canPresent = *canPresent;
  // The mode is derived from the frame, not read from the payload, so held goes with a frame and
  // live with none.
  result.mode = currentFrame ? SessionReviewMode::held : SessionReviewMode::live;
  result.currentFrame = std::move(currentFrame);
  result.drawings = std::move(*strokes);
  result.notes = std::move(*summaries);
  return result;
}

// The reply has the shape of a notes list holding exactly one note; zero or two are refused. The
// caller's session id is stamped on the note, as this reader does not look for one in the payload.
std::optional<SessionReviewNoteDetail> SessionReviewParser::noteDetail(Bytes body, std::string_view roomID,
                                                                       std::string_view sessionID) {
  const auto root = parseReviewPayload(body);
  if (!root || !hasProtocolVersion(*root)) return std::nullopt;
  const Json* notes = payloadObjectList(*root, "notes");
  if (!notes || notes->size() != 1) return std::nullopt;
  const Json& element = notes->front();
  auto note = noteSummary(element, roomID, sessionID);
  if (!note) return std::nullopt;

  std::vector<SessionReviewStroke> drawings;
  // Strokes may be left out, which reads as no drawings. A null is a present member of the wrong
  // type and refuses the note.
  if (payloadMember(element, "strokes")) {
    const Json* strokes = payloadObjectList(element, "strokes");
    if (!strokes || strokes->size() > std::size_t(SessionReviewProtocol::maxDrawings)) return std::nullopt;
    auto read = readEveryElement<SessionReviewStroke>(
        *strokes, [&](const Json& object) { return stroke(object, note->frame.frameId); });
    if (!read) return std::nullopt;
    drawings = std::move(*read);
  }
  // The note's stated strokeCount must equal the strokes received. A count of 3 with 2 strokes is
  // refused, and so is a count of 3 with the key left out; a count of 0 without the key passes.
  if (std::int64_t(drawings.size()) != note->drawingCount) return std::nullopt;
  return SessionReviewNoteDetail{SessionReviewProtocol::protocolVersion, std::move(*note), std::move(drawings)};
}

std::optional<SessionReviewInvalidation> SessionReviewParser::invalidation(
    Bytes payload, const std::optional<std::string>& senderIdentity) {
  // The test is whether a sender is set, not what it says, so even an empty identity refuses. It
  // runs with the size test before parsing, so such a message costs no JSON work.
  if (senderIdentity || payload.size() > kMaximumInvalidationBytes) return std::nullopt;
  const auto root = parseReviewPayload(payload);
  if (!root || !hasProtocolVersion(*root)) return std::nullopt;
  const std::string* type = payloadString(*root, "type");
  if (!type || *type != "review-updated") return std::nullopt;
  const std::string* sessionId = canonicalUUIDMember(*root, "sessionId");
  if (!sessionId) return std::nullopt;

  SessionReviewInvalidation notice;
  // Only the session id is taken from the payload. Revision "0", live mode and the reason are
  // fixed fillers, so they tell nothing about the session's actual state; type is also a different
  // text from the one received.
  notice.v = SessionReviewProtocol::protocolVersion;
  notice.type = "review_state_invalidated";
  notice.sessionId = *sessionId;
  notice.revision = "0";
  notice.mode = SessionReviewMode::live;
  notice.reason = SessionReviewInvalidationReason::sessionReady;
  return notice;
}

// Checks the wrapper and leaves the contents of the stroke object unread. The version is tested
// twice, on the message and on the drawing inside it, and both must match.
std::optional<SessionReviewDrawingEnvelope> SessionReviewParser::drawingProgressEnvelope(Bytes payload) {
  if (payload.size() > kMaximumDrawingProgressBytes) return std::nullopt;
  const auto root = parseReviewPayload(payload);
  if (!root || !hasProtocolVersion(*root)) return std::nullopt;
  const std::string* sessionId = canonicalUUIDMember(*root, "sessionId");
  const std::string* frameId = canonicalUUIDMember(*root, "frameId");
  if (!sessionId || !frameId) return std::nullopt;
  const Json* drawing = payloadObject(*root, "drawing");
  if (!drawing || !hasProtocolVersion(*drawing)) return std::nullopt;
  const std::string* type = payloadString(*drawing, "type");
  if (!type || *type != "draw-progress") return std::nullopt;
  const Json* strokeObject = payloadObject(*drawing, "stroke");
  if (!strokeObject) return std::nullopt;
  // The stroke is copied into the envelope because the parsed root it points into ends with this
  // function.
  return SessionReviewDrawingEnvelope{*sessionId, *frameId, *strokeObject};
}

std::optional<SessionReviewFrame> SessionReviewParser::frame(const Json& object, std::string_view roomID,
                                                             std::string_view sessionID,
                                                             const std::optional<std::string>& capturedByDisplayName) {
  // Also callable directly with any JSON value, so the type is tested here even though the callers
  // above pass objects.
  if (!object.is_object()) return std::nullopt;
  const std::string* frameId = canonicalUUIDMember(object, "id");
  if (!frameId) return std::nullopt;
  const Json* reference = payloadObject(object, "reference");
  const Json* image = payloadObject(object, "image");
  if (!reference || !image) return std::nullopt;

  // These two fill the frame's capture fields: streamId becomes capturedByParticipantId and
  // streamStartTime becomes capturedAt. The start time is checked for length alone, not as a date.
  const std::string* streamId = payloadStringOfBytes(*reference, "streamId", 1, kMaximumParticipantBytes);
  const std::string* streamStartTime = payloadStringOfBytes(*reference, "streamStartTime", 1, kMaximumParticipantBytes);
  if (!streamId || !streamStartTime) return std::nullopt;
  // Required and bounded, then dropped; an empty name passes.
  if (!payloadStringOfBytes(*reference, "sourceName", 0, kMaximumSourceNameBytes)) return std::nullopt;
  const std::string* mediaTimeUs = payloadString(*reference, "mediaTimeUs");
  // The text is validated as a count but stored as text, so the record keeps exactly what was
  // received.
  if (!canonicalCount(mediaTimeUs)) return std::nullopt;
  // A lower bound of 1 on both parts keeps a zero denominator out of the record. A rate of 30000
  // over 1001 passes and is stored unreduced.
  const auto rateNum = payloadIntegerIn(*reference, "rateNumerator", 1, kMaximumRate);
  if (!rateNum) return std::nullopt;
  const auto rateDen = payloadIntegerIn(*reference, "rateDenominator", 1, kMaximumRate);
  if (!rateDen) return std::nullopt;
  // The source size is range-checked and not stored. The frame's width and height come from the
  // image object below, which describes the still.
  if (!payloadIntegerIn(*reference, "sourceWidth", 1, kMaximumSourceSide) ||
      !payloadIntegerIn(*reference, "sourceHeight", 1, kMaximumSourceSide)) {
    return std::nullopt;
  }

  const std::string* mimeType = payloadString(*image, "mimeType");
  if (!mimeType || *mimeType != SessionReviewProtocol::stillContentType) return std::nullopt;
  const std::string* representation = payloadString(*image, "representation");
  if (!representation || *representation != SessionReviewProtocol::stillRepresentation) return std::nullopt;
  const std::string* sha256 = payloadString(*image, "sha256");
  // Either case the rule accepts is fine here, as the frame constructor lowers the digest.
  if (!sha256 || !isReviewSHA256Hex(*sha256)) return std::nullopt;
  const auto width = payloadInteger(*image, "width");
  const auto height = payloadInteger(*image, "height");
  if (!width || !height || !isValidReviewStillSize(*width, *height)) return std::nullopt;

  // The arguments are positional and many share a type, so a swap would compile. The frame number
  // and image URL are left unset, and 0 for the image bytes means that no size was stated.
  return SessionReviewFrame(*frameId, std::string(sessionID), std::string(roomID), *mediaTimeUs, std::nullopt, *rateNum,
                            *rateDen, *representation, *sha256, 0, *width, *height, *streamId, capturedByDisplayName,
                            *streamStartTime, std::nullopt);
}

std::optional<SessionReviewNoteSummary> SessionReviewParser::noteSummary(const Json& object, std::string_view roomID,
                                                                         std::string_view sessionID) {
  if (!object.is_object()) return std::nullopt;
  const std::string* noteId = canonicalUUIDMember(object, "id");
  if (!noteId) return std::nullopt;
  const Json* frameObject = payloadObject(object, "frame");
  if (!frameObject) return std::nullopt;
  // No display name is passed for the capturer, since the note's author need not be the one who
  // captured the frame.
  auto noteFrame = frame(*frameObject, roomID, sessionID, std::nullopt);
  if (!noteFrame) return std::nullopt;
  // The limit applies to the content as received, before the mask is put on below. Empty content
  // passes.
  const std::string* content = payloadStringOfBytes(object, "content", 0, kMaximumNoteContentBytes);
  const std::string* authorIdentity = payloadStringOfBytes(object, "authorIdentity", 0, kMaximumAuthorIdentityBytes);
  const std::string* authorName = payloadStringOfBytes(object, "authorName", 0, kMaximumAuthorNameBytes);
  if (!content || !authorIdentity || !authorName) return std::nullopt;
  // Stored as stated; only noteDetail has strokes to compare it with. In a snapshot the count
  // stands alone.
  const auto strokeCount = payloadIntegerIn(object, "strokeCount", 0, SessionReviewProtocol::maxDrawings);
  if (!strokeCount) return std::nullopt;
  const std::string* createdAt = payloadString(object, "createdAt");
  if (!createdAt || !isReviewTimestamp(*createdAt)) return std::nullopt;

  // The title stays empty and the updatedBy fields unset, so displayTitle falls through to the
  // body or the media time.
  SessionReviewNoteSummary note;
  note.noteId = *noteId;
  note.sessionId = std::string(sessionID);
  note.roomId = std::string(roomID);
  note.frame = std::move(*noteFrame);
  note.body = noteBody(*content);
  note.drawingCount = *strokeCount;
  note.createdByParticipantId = *authorIdentity;
  note.createdByDisplayName = *authorName;
  note.createdAt = *createdAt;
  // The record needs an update time and this reader takes none from the payload, so it starts
  // equal to the creation time.
  note.updatedAt = *createdAt;
  return note;
}

// The frame id comes from the caller because the stroke object is not asked for one. Snapshot
// passes the current frame's id, noteDetail the id of the note's own frame.
std::optional<SessionReviewStroke> SessionReviewParser::stroke(const Json& object, std::string_view frameID) {
  if (!object.is_object()) return std::nullopt;
  const std::string* strokeId = payloadStringOfBytes(object, "id", 1, kMaximumParticipantBytes);
  const std::string* participantId = payloadStringOfBytes(object, "participantId", 1, kMaximumParticipantBytes);
  if (!strokeId || !participantId) return std::nullopt;
  const std::string* tool = payloadString(object, "tool");
  if (!tool || !isCommittedTool(*tool)) return std::nullopt;
  const std::string* color = payloadString(object, "color");
  if (!color || !isReviewColorHex(*color)) return std::nullopt;
  // Fractions are allowed and both ends count: 0.5 and 64 pass, 0.4 is refused.
  const auto width = payloadNumberIn(object, "width", 0.5, 64);
  if (!width) return std::nullopt;
  const auto timestamp = payloadInteger(object, "timestamp");
  if (!timestamp || *timestamp <= 0) return std::nullopt;
  const Json* pointList = payloadObjectList(object, "points");
  // One point is not enough for a stroke, so a single tap sent as one point is refused. The upper
  // limit is tested before any point is read.
  if (!pointList || pointList->size() < 2 || pointList->size() > std::size_t(SessionReviewProtocol::maxStrokePoints)) {
    return std::nullopt;
  }
  auto points = readEveryElement<SessionReviewPoint>(*pointList, [](const Json& element) { return point(element); });
  if (!points) return std::nullopt;

  SessionReviewStroke result;
  result.tool = *tool;
  // Only a line carries a head, and only JSON true draws one; anything else
  // there is no reason to refuse the stroke.
  result.arrow = *tool == "line" && payloadBool(object, "arrow") == true;
  result.strokeId = *strokeId;
  result.frameId = std::string(frameID);
  result.authorParticipantId = *participantId;
  result.color = *color;
  result.lineWidth = *width;
  result.points = std::move(*points);
  // Written back from the number, so a timestamp sent as 1500.0 is stored as "1500".
  result.createdAt = std::to_string(*timestamp);
  return result;
}

std::optional<SessionReviewPoint> SessionReviewParser::point(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  // Coordinates run from 0 to 1 inclusive and are refused, not clamped, outside that: 1.0 passes
  // and 1.01 refuses the point, and with it the stroke.
  const auto x = payloadNumberIn(object, "x", 0, 1);
  const auto y = payloadNumberIn(object, "y", 0, 1);
  if (!x || !y) return std::nullopt;
  std::optional<double> pressure;
  // Pressure may be absent, which stays distinct from a pressure of 0. Once the key is there it
  // must be a number from 0 to 1, so null refuses the point.
  if (payloadMember(object, "pressure")) {
    pressure = payloadNumberIn(object, "pressure", 0, 1);
    if (!pressure) return std::nullopt;
  }
  return SessionReviewPoint{*x, *y, pressure};
}

}  // namespace qel::conference
