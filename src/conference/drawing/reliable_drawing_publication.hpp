// What leaves the drawing service reliably: a finished stroke, an undo, a
// clear, a history request or a history answer, with the local effect it
// has once the room has taken it. Undo messages and history answers are
// built only when their turn to be sent comes, from the drawing of that
// moment, so an undo queued behind its own stroke removes that stroke.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "conference/drawing/stroke_data.hpp"
#include "conference/editorial/editorial_json.hpp"

namespace qel::conference {

// One stroke of the drawing, by its author and id.
struct StrokeTarget {
  std::string authorId;
  std::string id;
  friend bool operator==(const StrokeTarget&, const StrokeTarget&) = default;
};

struct ReliableDrawingPayload {
  // A finished JSON message.
  struct Encoded {
    EditorialPacket bytes;
  };
  // Undo of this author's last stroke, chosen at send time.
  struct Undo {
    std::string authorId;
  };
  // The history answer, built at send time; the request id to echo.
  struct SyncResponseSnapshot {
    std::optional<std::string> requestId;
  };
  std::variant<Encoded, Undo, SyncResponseSnapshot> value;
};

struct ReliableDrawingCommit {
  // The stroke enters the drawing; the in-progress stroke kept under
  // `progressIdentity` goes.
  struct Stroke {
    StrokeData stroke;
    std::string progressIdentity;
  };
  struct Undo {
    std::string authorId;
  };
  struct None {};
  struct Clear {};
  std::variant<Stroke, Undo, None, Clear> value;
};

// The commit as fixed when the send begins: an undo knows its stroke (none
// when the author had nothing to undo).
struct PreparedReliableDrawingCommit {
  struct Undo {
    std::optional<StrokeTarget> target;
  };
  std::variant<ReliableDrawingCommit::Stroke, Undo, ReliableDrawingCommit::None, ReliableDrawingCommit::Clear> value;
};

struct ReliableDrawingPublication {
  ReliableDrawingPayload payload;
  // The only receiver; none: every participant.
  std::optional<std::string> destinationIdentity;
  ReliableDrawingCommit commit;
  // Valid only while the service's sync attempt is this one.
  std::optional<std::uint64_t> requiredSyncAttemptGeneration;
  std::function<void()> didBegin;
  // At most once: true when delivered and committed (or an undo found
  // nothing to undo), false when refused, unbuildable or failed; never for
  // a publication dropped by attach, detach or a passed sync attempt.
  std::function<void(bool)> completion;
};

}  // namespace qel::conference
