/*
 * Builds the window's snapshot of the drawing from the sync service. Subscriptions only raise
 * flags; the filtering waits until snapshot() is called, which rebuilds a list if its flag is up
 * and otherwise hands out the kept one. The flags, the room key and the two lists are the state
 * shared between calls. The last error, local identity and clear permission are set afresh in each
 * snapshot.
 */
#include "app/conference/drawing_view_state.hpp"

#include <algorithm>

#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/editorial/editorial_hidden_senders.hpp"

namespace qel::app {

bool DrawingViewState::hasTransientMark() const {
  return std::ranges::any_of(*inProgress,
                             [](const DrawingProgressMark& mark) { return conference::isTransient(mark.stroke.tool); });
}

std::string drawingHiddenSendersRoomKey(const conference::DrawingSyncService& service) {
  const auto room = service.room();
  if (!room) return {};
  if (auto name = room->name()) return *name;
  if (auto sid = room->sid()) return *sid;
  return {};
}

DrawingViewStateSource::DrawingViewStateSource(conference::DrawingSyncService& service,
                                               conference::EditorialHiddenSenders& hiddenSenders,
                                               const platform::Clocks& clocks)
    : service_(service), hiddenSenders_(hiddenSenders), clocks_(clocks) {
  // Published values call their observers once the new value is in place;
  // the first call (at subscription) only repeats the initial "changed".
  subscriptions_.push_back(service_.strokes().subscribe([this](const auto&) { strokesChanged_ = true; }));
  subscriptions_.push_back(service_.inProgressStrokes().subscribe([this](const auto&) { progressChanged_ = true; }));
  // Hiding or showing a sender can change either list, so both are rebuilt.
  subscriptions_.push_back(hiddenSenders_.didChange().subscribe([this] {
    strokesChanged_ = true;
    progressChanged_ = true;
  }));
}

DrawingViewState DrawingViewStateSource::snapshot(bool canClear) {
  // The key is derived anew each time: a room learns its name and sid only
  // after it connected.
  if (std::string key = drawingHiddenSendersRoomKey(service_); key != roomKey_) {
    roomKey_ = std::move(key);
    strokesChanged_ = true;
    progressChanged_ = true;
  }
  const auto hidden = [this](const std::string& author) {
    // While the key is empty nobody is filtered out, and the hidden senders are not asked.
    return !roomKey_.empty() && hiddenSenders_.isHidden(author, roomKey_);
  };
  if (strokesChanged_ || !strokes_) {
    // A new vector is made rather than the old one edited: earlier snapshots may still share that
    // one, and a changed pointer is what makes two snapshots compare unequal.
    auto visible = std::make_shared<std::vector<conference::StrokeData>>();
    for (const auto& stroke : service_.strokes().value()) {
      if (!hidden(stroke.authorId)) visible->push_back(stroke);
    }
    strokes_ = std::move(visible);
    strokesChanged_ = false;
  }
  if (progressChanged_ || !marks_) {
    auto visible = std::make_shared<std::vector<DrawingProgressMark>>();
    const auto& receivedAt = service_.progressReceivedAt();
    for (const auto& [author, stroke] : service_.inProgressStrokes().value()) {
      if (hidden(stroke.authorId)) continue;
      // Looked up by the stroke's own author, as the hidden check is. Without an entry the mark is
      // still shown, with no time of receipt.
      const auto found = receivedAt.find(stroke.authorId);
      visible->push_back({stroke, found == receivedAt.end() ? std::nullopt : std::optional(found->second)});
    }
    marks_ = std::move(visible);
    progressChanged_ = false;
  }

  DrawingViewState state;
  // Only the pointer is copied, so two snapshots with no change between them share the same list.
  state.strokes = strokes_;
  state.inProgress = marks_;
  state.lastError = service_.lastError().value();
  if (const auto room = service_.room()) {
    if (const auto local = room->localParticipant()) state.localIdentity = local->identity();
  }
  state.canClear = canClear;
  state.clocks = &clocks_;
  return state;
}

}  // namespace qel::app
