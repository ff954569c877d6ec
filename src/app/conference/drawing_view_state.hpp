// The drawing as the window reads it: the committed strokes and the strokes
// others are drawing now, both without the authors hidden in the room, the
// service's last failure, who the local user is in the room and whether
// they may clear.
//
// The two lists are shared and immutable: a snapshot is taken on every turn
// of the main loop that changes anything the window shows, and it copies no
// point unless the drawing itself changed since the last one
// (DrawingViewStateSource keeps the lists until then).
//
// Threads: built on the main loop; the value is read on the GUI thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conference/drawing/stroke_data.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/subscription.hpp"

namespace qel::conference {
class DrawingSyncService;
class EditorialHiddenSenders;
}  // namespace qel::conference

namespace qel::app {

// A stroke another participant is drawing, with the moment the service
// stored it (on its monotonic clock); none when the service has no entry.
struct DrawingProgressMark {
  conference::StrokeData stroke;
  std::optional<platform::MonotonicClock::time_point> receivedAt;
  friend bool operator==(const DrawingProgressMark&, const DrawingProgressMark&) = default;
};

struct DrawingViewState {
  using Strokes = std::shared_ptr<const std::vector<conference::StrokeData>>;
  using Marks = std::shared_ptr<const std::vector<DrawingProgressMark>>;

  // Oldest first; never null.
  Strokes strokes = std::make_shared<const std::vector<conference::StrokeData>>();
  // In no particular order; never null.
  Marks inProgress = std::make_shared<const std::vector<DrawingProgressMark>>();
  std::optional<std::string> lastError;
  std::optional<std::string> localIdentity;
  bool canClear = false;
  // The clocks the service stamps progress with: the canvas fades pointer
  // and laser marks against their monotonic time. Outlives every snapshot.
  const platform::Clocks* clocks = nullptr;

  // A pointer or laser mark of another participant is shown (the canvas
  // redraws at display rate only then).
  bool hasTransientMark() const;

  // Lists compared by identity: a new list is a change.
  friend bool operator==(const DrawingViewState&, const DrawingViewState&) = default;
};

// The room key of the hidden senders for the drawing: the room's name, else
// its server identifier, else the empty key, which matches nobody.
std::string drawingHiddenSendersRoomKey(const conference::DrawingSyncService& service);

// Keeps the snapshot's lists between changes of the drawing, the hidden
// senders or the room. Main loop only; the service and the hidden senders
// must outlive it.
class DrawingViewStateSource {
 public:
  DrawingViewStateSource(conference::DrawingSyncService& service, conference::EditorialHiddenSenders& hiddenSenders,
                         const platform::Clocks& clocks);
  DrawingViewStateSource(const DrawingViewStateSource&) = delete;
  DrawingViewStateSource& operator=(const DrawingViewStateSource&) = delete;

  DrawingViewState snapshot(bool canClear);

 private:
  conference::DrawingSyncService& service_;
  conference::EditorialHiddenSenders& hiddenSenders_;
  const platform::Clocks& clocks_;
  std::vector<platform::Subscription> subscriptions_;
  bool strokesChanged_ = true;
  bool progressChanged_ = true;
  std::string roomKey_;
  DrawingViewState::Strokes strokes_;
  DrawingViewState::Marks marks_;
};

}  // namespace qel::app
