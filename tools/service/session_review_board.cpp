/*
 * Keeps one shared review in memory and answers requests about it with JSON. Changes enter through
 * command(), which compares the sender's expected revision with the current one and hands over to
 * hold, resume, addNote or draw; these check their input before they touch any state. A successful
 * change ends in changedAnswer, which moves the revision and returns the whole snapshot. Drawings
 * and notes need a held frame, and a note copies the drawings present at that moment. A stored
 * frame lives while it is held or a note refers to it.
 */
#include "service/session_review_board.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "platform/data/base64.hpp"
#include "platform/data/uuid.hpp"

namespace qel::service {

namespace {

using platform::Json;

constexpr std::int64_t kMaximumStillSide = 1920;
// Bounds the area on top of the side limit: 1920 x 1080 is exactly 2073600 and passes, while 1920
// x 1920 keeps to the side limit and is refused for its area.
constexpr std::int64_t kMaximumStillPixels = 2073600;
constexpr std::size_t kMaximumNoteContentBytes = 16000;
constexpr std::size_t kMaximumIdBytes = 160;

SessionReviewAnswer refused(int status, std::string_view error, std::string_view message) {
  return {status, Json{{"error", error}, {"message", message}}, false};
}

// Gives nothing both for a missing key and for a value of another type, so one test in the caller
// covers the two. An expectedRevision sent as the number 5 yields nothing, the string "5" is read.
std::optional<std::string> text(const Json& body, std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool isCanonicalUuid(std::string_view value) { return value.size() == 36 && platform::Uuid::parse(value).has_value(); }

// The revision a command started from, as canonical decimal text.
std::optional<std::int64_t> decimal(std::string_view value) {
  // A leading zero is refused unless the text is just "0", so "7" is read and "07" is not. This
  // matches what snapshot writes with std::to_string.
  if (value.empty() || (value.size() > 1 && value.front() == '0')) return std::nullopt;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // from_chars stops at the first character it can't use, so end must reach the end of the text:
  // "12x" would otherwise pass as 12. A number too big for 64 bits comes back as an error.
  if (error != std::errc{} || end != value.data() + value.size() || number < 0) return std::nullopt;
  return number;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 gives "a7", and the 32 bytes of a SHA-256 digest become 64
    // characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The frame size from the first start-of-frame marker, walking the marker
// segments by their stated lengths and never past the end.
std::optional<PixelSize> jpegPixelSize(std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  // A marker and its length take four bytes, so this bound covers the reads up to at + 3.
  while (at + 4 <= jpeg.size()) {
    if (jpeg[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xFF) {
      ++at;  // fill byte
      continue;
    }
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    // The stated length counts its own two bytes, so less than 2 is malformed and the segment ends
    // at at + 2 + length. Refusing a segment that runs past the data keeps the reads below in
    // bounds.
    if (length < 2 || at + 2 + length > jpeg.size()) return std::nullopt;
    // C4, C8 and CC lie inside the start-of-frame range but mark Huffman tables, a reserved
    // extension and arithmetic coding conditions, so they must not be read as a frame header.
    const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (startOfFrame) {
      // The last byte read is at + 8, which needs a length of at least 7. Height comes before
      // width: after FF C0 00 11 08, the bytes 04 38 07 80 give height 0x0438 = 1080 and width
      // 0x0780 = 1920.
      if (length < 7) return std::nullopt;
      return PixelSize{(std::int64_t{jpeg[at + 7]} << 8) | jpeg[at + 8], (std::int64_t{jpeg[at + 5]} << 8) | jpeg[at + 6]};
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // scan or end before any frame header
    at += 2 + length;
  }
  return std::nullopt;
}

std::string newUuid() { return platform::Uuid::generate().lowercaseString(); }

// Checked before a stroke is committed, so each entry of drawings_ has a string id that undo can
// compare.
bool isStrokeId(const Json& stroke) {
  const auto id = text(stroke, "id");
  return id && !id->empty() && id->size() <= kMaximumIdBytes;
}

}  // namespace

SessionReviewBoard::SessionReviewBoard() : sessionId_(newUuid()) {}

void SessionReviewBoard::startNewSession() {
  sessionId_ = newUuid();
  // The revision goes on counting instead of restarting: a command still based on revision 7 of
  // the old session meets 8 and gets a conflict, where a reset could let the old number match
  // again.
  ++revision_;
  presenterIdentity_.clear();
  presenterName_.clear();
  heldFrameId_.reset();
  frames_.clear();
  drawings_.clear();
  notes_.clear();
}

Json SessionReviewBoard::frameObject(const Frame& frame) const {
  return Json{{"id", frame.id},
              {"reference", frame.reference},
              {"image",
               {{"mimeType", "image/jpeg"},
                {"representation", "browser-srgb-preview"},
                {"sha256", frame.sha256},
                {"width", frame.width},
                {"height", frame.height}}}};
}

// Carries the number of strokes, not the strokes themselves; noteDetail adds them for a single
// note.
Json SessionReviewBoard::noteObject(const Note& note) const {
  const auto frame = frames_.find(note.frameId);
  return Json{{"id", note.id},
              {"frame", frame == frames_.end() ? Json(nullptr) : frameObject(frame->second)},
              {"content", note.content},
              {"authorIdentity", note.authorIdentity},
              {"authorName", note.authorName},
              {"strokeCount", note.strokes.size()},
              {"createdAt", note.createdAt}};
}

Json SessionReviewBoard::snapshot(bool canPresent) const {
  Json notes = Json::array();
  for (const Note& note : notes_) notes.push_back(noteObject(note));
  Json frame = nullptr;
  // at() throws on an unknown id, so heldFrameId_ must name an entry of frames_ whenever it is
  // set. Code that erases the held frame has to replace or reset the id before the next snapshot.
  if (heldFrameId_) frame = frameObject(frames_.at(*heldFrameId_));
  return Json{{"version", 1},
              {"sessionId", sessionId_},
              {"revision", std::to_string(revision_)},
              {"canPresent", canPresent},
              {"hasMoreNotes", false},
              {"presenterIdentity", presenterIdentity_},
              {"presenterName", presenterName_},
              {"drawings", drawings_},
              {"notes", std::move(notes)},
              {"frame", std::move(frame)}};
}

std::optional<Json> SessionReviewBoard::noteDetail(std::string_view noteId) const {
  const auto note = std::ranges::find(notes_, noteId, &Note::id);
  if (note == notes_.end()) return std::nullopt;
  Json object = noteObject(*note);
  object["strokes"] = note->strokes;
  return Json{{"version", 1}, {"notes", Json::array({std::move(object)})}};
}

// The pointer leads into the map's own entry and holds until hold, resume or startNewSession
// removes that frame. Copy the bytes if they are needed beyond that.
const std::vector<std::uint8_t>* SessionReviewBoard::frameImage(std::string_view frameId) const {
  const auto frame = frames_.find(frameId);
  return frame == frames_.end() ? nullptr : &frame->second.jpeg;
}

SessionReviewAnswer SessionReviewBoard::command(std::string_view command, const Json& body,
                                                const SessionReviewAuthor& author, std::string_view now) {
  if (!body.is_object()) return refused(400, "INVALID_REQUEST", "Invalid request body");
  // A retried note that was already saved is answered, not refused: its
  // first attempt moved the revision.
  if (command == "notes") {
    if (const auto id = text(body, "id"); id && (std::ranges::find(notes_, *id, &Note::id) != notes_.end())) {
      return {200, snapshot(author.mayPresent), false};
    }
  }
  const auto expected = text(body, "expectedRevision");
  // Drawings name the frame they belong to instead of a revision: people
  // drawing at once must not refuse each other's strokes. A revision given
  // anyway is still checked.
  if (command == "drawings" && !body.contains("expectedRevision")) return draw(body, author);
  const auto expectedNumber = expected ? decimal(*expected) : std::nullopt;
  if (!expectedNumber) return refused(400, "INVALID_REQUEST", "Invalid expectedRevision");
  // If two people start from revision 5, the first change moves it to 6 and the second is refused,
  // so nobody overwrites a state they haven't seen.
  if (*expectedNumber != revision_) return refused(409, "REVISION_CONFLICT", "The review changed");
  if (command == "hold") return hold(body, author);
  if (command == "resume") return resume(author);
  if (command == "notes") return addNote(body, author, now);
  if (command == "drawings") return draw(body, author);
  return refused(404, "NOT_FOUND", "Not found");
}

// Call this after the state has been changed: the snapshot is taken here and must show the new
// state together with the new revision.
SessionReviewAnswer SessionReviewBoard::changedAnswer(const SessionReviewAuthor& author) {
  ++revision_;
  return {200, snapshot(author.mayPresent), true};
}

SessionReviewAnswer SessionReviewBoard::hold(const Json& body, const SessionReviewAuthor& author) {
  if (!author.mayPresent) return refused(403, "FORBIDDEN", "Only a presenter may hold a frame");
  const auto reference = body.find("reference");
  const auto imageBase64 = text(body, "imageBase64");
  if (reference == body.end() || !reference->is_object() || !imageBase64) {
    return refused(400, "INVALID_REQUEST", "A hold needs a reference and an image");
  }
  // Decoded only from a text whose decoded size can fit the limit.
  if (imageBase64->size() > (kMaximumStillBytes + 2) / 3 * 4 + 4) {
    return refused(413, "IMAGE_TOO_LARGE", "The still exceeds 512 KiB");
  }
  auto jpeg = platform::base64Decode(*imageBase64);
  if (!jpeg || jpeg->empty()) return refused(400, "INVALID_REQUEST", "The still is not Base64");
  if (jpeg->size() > kMaximumStillBytes) return refused(413, "IMAGE_TOO_LARGE", "The still exceeds 512 KiB");
  const auto size = jpegPixelSize(*jpeg);
  if (!size || size->width < 1 || size->height < 1 || size->width > kMaximumStillSide ||
      size->height > kMaximumStillSide || size->width * size->height > kMaximumStillPixels) {
    return refused(400, "INVALID_IMAGE", "The still is no JPEG of an accepted size");
  }
  auto frameId = text(body, "frameId");
  // The sender's id is kept only if it is a UUID that no stored frame uses; otherwise a fresh one
  // is made, which the snapshot reports. Reusing the id of a frame kept by a note would swap the
  // picture under that note.
  if (!frameId || !isCanonicalUuid(*frameId) || frames_.contains(*frameId)) frameId = newUuid();

  // The previous held frame stays only while a note keeps it.
  if (heldFrameId_ && !(std::ranges::find(notes_, *heldFrameId_, &Note::frameId) != notes_.end())) frames_.erase(*heldFrameId_);
  Frame frame{*frameId, *reference, std::move(*jpeg), "", size->width, size->height};
  // Hashed from the frame's own bytes, because jpeg was moved from in the line above.
  frame.sha256 = sha256Hex(frame.jpeg);
  frames_.insert_or_assign(*frameId, std::move(frame));
  heldFrameId_ = *frameId;
  presenterIdentity_ = author.identity;
  presenterName_ = author.name;
  drawings_.clear();
  return changedAnswer(author);
}

// Also succeeds with nothing held, and still moves the revision. The presenter's identity and name
// stay as the last hold set them.
SessionReviewAnswer SessionReviewBoard::resume(const SessionReviewAuthor& author) {
  if (!author.mayPresent) return refused(403, "FORBIDDEN", "Only a presenter may resume");
  if (heldFrameId_ && !(std::ranges::find(notes_, *heldFrameId_, &Note::frameId) != notes_.end())) frames_.erase(*heldFrameId_);
  heldFrameId_.reset();
  drawings_.clear();
  return changedAnswer(author);
}

SessionReviewAnswer SessionReviewBoard::addNote(const Json& body, const SessionReviewAuthor& author,
                                                std::string_view now) {
  const auto id = text(body, "id");
  const auto frameId = text(body, "frameId");
  const auto content = text(body, "content");
  if (!id || !isCanonicalUuid(*id) || !frameId || !content || content->size() > kMaximumNoteContentBytes) {
    return refused(400, "INVALID_REQUEST", "Invalid note");
  }
  // Matching the held id also ensures that the note's frame is in frames_, where noteObject looks
  // it up.
  if (!heldFrameId_ || *frameId != *heldFrameId_) return refused(409, "FRAME_CHANGED", "The frame is no longer held");
  if (notes_.size() >= kMaximumNotes) return refused(409, "NOTE_LIMIT", "The review holds the most notes it can");
  // drawings_ is copied, so strokes added, undone or cleared later don't alter the saved note.
  notes_.push_back(Note{*id, *frameId, *content, author.identity, author.name, std::string(now), drawings_});
  return changedAnswer(author);
}

SessionReviewAnswer SessionReviewBoard::draw(const Json& body, const SessionReviewAuthor& author) {
  const auto type = text(body, "type");
  const auto frameId = text(body, "frameId");
  if (!type || !frameId) return refused(400, "INVALID_REQUEST", "Invalid drawing command");
  // For drawings sent without a revision this is the check against stale input: a stroke meant for
  // a frame that has since been replaced is refused instead of landing on the new one.
  if (!heldFrameId_ || *frameId != *heldFrameId_) return refused(409, "FRAME_CHANGED", "The frame is no longer held");

  if (*type == "stroke") {
    const auto stroke = body.find("stroke");
    if (stroke == body.end() || !stroke->is_object() || !isStrokeId(*stroke)) {
      return refused(400, "INVALID_REQUEST", "Invalid stroke");
    }
    if (drawings_.size() >= kMaximumDrawings) return refused(409, "DRAWING_LIMIT", "The frame holds the most drawings");
    Json committed = *stroke;
    committed["participantId"] = author.identity;  // the token's, whatever the body says
    drawings_.push_back(std::move(committed));
    return changedAnswer(author);
  }
  if (*type == "undo") {
    const auto target = text(body, "targetStrokeId");
    // A missing targetStrokeId matches no stroke and so ends as not found.
    const auto stroke = std::ranges::find_if(drawings_, [&](const Json& d) { return target && d["id"] == *target; });
    if (stroke == drawings_.end()) return refused(404, "STROKE_NOT_FOUND", "No such stroke");
    // Holds for presenters too: they can clear all drawings but not undo another person's stroke.
    if ((*stroke)["participantId"] != author.identity) {
      return refused(403, "FORBIDDEN", "Only a stroke's author may undo it");
    }
    drawings_.erase(stroke);
    return changedAnswer(author);
  }
  if (*type == "clear") {
    if (!author.mayPresent) return refused(403, "FORBIDDEN", "Only a presenter may clear the drawings");
    drawings_.clear();
    return changedAnswer(author);
  }
  return refused(400, "INVALID_REQUEST", "Unknown drawing command");
}

}  // namespace qel::service
