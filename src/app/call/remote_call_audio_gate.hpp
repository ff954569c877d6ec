// Keeps remote call audio silent and unsubscribed until the viewer joins the
// call, while the call's video (camera tiles, screen share) stays
// subscribed. One room at a time: configure() gates a room, setJoined()
// switches between silent and heard, detach() lets the room go.
//
// The gate listens to the room as one of its delegates. For every remote
// publication it keeps at most one subscription step (the latest); each
// step first waits for the one before it, so the subscription changes of a
// publication reach the room in the order they were decided. A refused
// change is tried once more after 1 s, with a fresh decision.
//
// Lifetimes: the room is held weakly, and so is every remembered volume's
// publication; steps hold the gate, the publication and the room weakly and
// end without effect once one of them is gone. The pending steps are keyed
// by the publication's lifetime (never by its address, which a later
// publication could reuse) and an entry is dropped when its step ends.
// Releasing the gate cancels the steps still running.
//
// Threads: configure, setJoined and detach on the main loop; the room's
// events on the room's strand; the steps on `stepLoop`. One lock (rank
// lock_rank::kRemoteCallAudioGate, below the room's) guards the state; it is
// never held while adding or removing the delegate, calling onRoomEnded or
// waiting for a subscription change.
#pragma once

#include <functional>
#include <memory>

#include "platform/room/room.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

class RemoteCallAudioGate {
 public:
  using RoomEnded = std::function<void(const std::shared_ptr<platform::room::Room>&)>;

  // `stepLoop`: where subscription steps run (and wait); kept alive by the
  // gate.
  explicit RemoteCallAudioGate(std::shared_ptr<platform::RunLoop> stepLoop);
  ~RemoteCallAudioGate();
  RemoteCallAudioGate(const RemoteCallAudioGate&) = delete;
  RemoteCallAudioGate& operator=(const RemoteCallAudioGate&) = delete;

  // Gates `room` (weakly) with the given flag and handler, registers with the
  // room and gates every remote publication it has. `onRoomEnded` runs on
  // the room's strand when the gated room disconnects.
  void configure(const std::shared_ptr<platform::room::Room>& room, bool joined, RoomEnded onRoomEnded);
  void setJoined(bool joined);
  // Forgets the room, the flag and the handler and unregisters from the
  // room. Running steps go on (they now unsubscribe); remembered volumes
  // stay.
  void detach();

  // The gate as the room's delegate (what configure registers).
  std::shared_ptr<platform::room::RoomDelegate> roomDelegate() const;

  // For tests and diagnostics: steps not yet ended, and remembered volumes
  // of live publications.
  std::size_t pendingStepCount() const;
  std::size_t silencedTrackCount() const;

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace qel::app
