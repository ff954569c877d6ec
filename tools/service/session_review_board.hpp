// One room's shared review as the local service keeps it: the review
// session id, its revision, the presenter, the held frame with its stored
// still, the committed drawings and the saved notes, each note with its
// frame, still and strokes.
//
// Every change is made in the name of an author the caller has already
// established (the bearer token's grant): a body's own "participantId" is
// never believed. Answers are the snapshot and note bodies the player
// reads.
//
// Thread note: not synchronised; ServiceCore calls it under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/data/json.hpp"

namespace qel::service {

struct SessionReviewAuthor {
  std::string identity;
  std::string name;
  bool mayPresent = false;
};

// A command's outcome: 200 with the whole snapshot, or a refusal.
struct SessionReviewAnswer {
  int status = 200;
  platform::Json body;  // the snapshot, or {"error": ..., "message": ...}
  bool changed = false;  // the revision moved: a notice is due
};

class SessionReviewBoard {
 public:
  static constexpr std::size_t kMaximumDrawings = 128;
  static constexpr std::size_t kMaximumNotes = 200;
  static constexpr std::size_t kMaximumStillBytes = 524288;

  SessionReviewBoard();

  const std::string& sessionId() const { return sessionId_; }
  platform::Json snapshot(bool canPresent) const;
  // {"version":1,"notes":[the note with "strokes"]}, or none.
  std::optional<platform::Json> noteDetail(std::string_view noteId) const;
  // The stored JPEG of a held or noted frame, or none.
  const std::vector<std::uint8_t>* frameImage(std::string_view frameId) const;

  // "hold", "resume", "notes" or "drawings"; `now` dates a new note.
  SessionReviewAnswer command(std::string_view command, const platform::Json& body, const SessionReviewAuthor& author,
                              std::string_view now);

  // A fresh review session: everything held, drawn and noted is gone.
  void startNewSession();

 private:
  struct Frame {
    std::string id;
    platform::Json reference;
    std::vector<std::uint8_t> jpeg;
    std::string sha256;
    std::int64_t width = 0;
    std::int64_t height = 0;
  };
  struct Note {
    std::string id;
    std::string frameId;
    std::string content;
    std::string authorIdentity;
    std::string authorName;
    std::string createdAt;
    std::vector<platform::Json> strokes;
  };

  SessionReviewAnswer hold(const platform::Json& body, const SessionReviewAuthor& author);
  SessionReviewAnswer resume(const SessionReviewAuthor& author);
  SessionReviewAnswer addNote(const platform::Json& body, const SessionReviewAuthor& author, std::string_view now);
  SessionReviewAnswer draw(const platform::Json& body, const SessionReviewAuthor& author);
  SessionReviewAnswer changedAnswer(const SessionReviewAuthor& author);
  platform::Json frameObject(const Frame& frame) const;
  platform::Json noteObject(const Note& note) const;

  std::string sessionId_;
  std::int64_t revision_ = 0;
  std::string presenterIdentity_;
  std::string presenterName_;
  std::optional<std::string> heldFrameId_;
  std::map<std::string, Frame, std::less<>> frames_;  // held now or kept by a note
  std::vector<platform::Json> drawings_;
  std::vector<Note> notes_;
};

}  // namespace qel::service
