// The list of people in the room as the player shows them: the local row
// first, then one row per remote participant in join order, each with its
// name, speaking, camera, microphone, screen-share and connection state.
//
// attach() keeps the room weakly and builds the list; refresh() rebuilds it
// from the room; detach() forgets the room and empties the list. Following
// the room's events by itself (speaking debounce, dominant speaker, guest
// names) arrives later; until then the owner calls refresh() when it needs
// the list current.
//
// Threads: main executor only. The room's getters are safe from there.
#pragma once

#include <memory>
#include <vector>

#include "conference/tracked_participant.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/subject.hpp"

namespace qel::conference {

class ParticipantTracker {
 public:
  ParticipantTracker();
  ParticipantTracker(const ParticipantTracker&) = delete;
  ParticipantTracker& operator=(const ParticipantTracker&) = delete;

  platform::Published<std::vector<TrackedParticipant>> participants{{}};

  // Sent before `participants` changes.
  platform::Subject<void>& objectWillChange() { return objectWillChange_; }

  void attach(const std::shared_ptr<platform::room::Room>& room);
  // Nothing when no room is attached (or it has gone away).
  void refresh();
  void detach();

 private:
  platform::Subject<void> objectWillChange_;
  std::weak_ptr<platform::room::Room> room_;
  platform::Subscription willChange_;
};

}  // namespace qel::conference
