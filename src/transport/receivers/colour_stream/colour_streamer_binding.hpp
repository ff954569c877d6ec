// The colour receiver's binding to its streamer: which streamer its direct
// path negotiates with, following it when it leaves, rejoins or is replaced,
// and refusing room signalling from anybody else.
//
// The receiver owns one and calls bindStreamer() at start, from its
// StreamerBinder's tasks and from the admission hook; what a change of
// streamer does to the rest of the receiver goes through the hooks: a fresh
// P2P window, the direct redial grace dropped, the direct receiver bound to
// the new streamer or its signalling peer released. Once the route is the
// relay, or a terminal failure was reported, the binding no longer changes
// and all signalling is refused.
//
// Threads: the main loop only (the gate reset takes the gate's lock).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/room/room.hpp"
#include "transport/receivers/colour_stream/colour_receiver_routing_gate.hpp"
#include "transport/receivers/colour_stream/streamer_binder.hpp"

namespace qel::transport {

struct ColourStreamerBindingHooks {
  // Whether the receiver has reported its terminal failure.
  std::function<bool()> terminalReported;
  // A streamer was bound before and another (or none) replaces it: cancel
  // the P2P window and let the next streamer arm a fresh one.
  std::function<void()> resetP2PWindow;
  // Every change of streamer: the direct path is no longer down, and its
  // redial grace is cancelled.
  std::function<void()> resetDirectRedial;
  // The direct receiver's bindStreamerPeer(identity, forceReset).
  std::function<void(const std::string& identity, bool forceReset)> bindStreamerPeer;
  // The direct transport's releaseSignalingPeer().
  std::function<void()> releaseSignalingPeer;
};

class ColourStreamerBinding {
 public:
  ColourStreamerBinding(std::weak_ptr<platform::room::Room> room, ColourReceiverRoutingGate& gate,
                        ColourStreamerBindingHooks hooks)
      : room_(std::move(room)), gate_(gate), hooks_(std::move(hooks)) {}

  const std::optional<StreamerCandidate>& boundStreamer() const { return boundStreamer_; }

  // Binds the room's preferred streamer candidate (the first by identity),
  // or releases the direct path's peer when there is none.
  void bindStreamer(const std::shared_ptr<platform::room::Room>& room);
  // Whether a signalling message from `participant` in `room` is admitted:
  // only from the bound streamer; a streamer not yet bound is bound first
  // when it is the preferred candidate.
  bool shouldAdmitSignaling(platform::room::Room& room,
                            const std::shared_ptr<platform::room::RemoteParticipant>& participant);
  // The receiver stopped: nobody is bound.
  void clear() { boundStreamer_.reset(); }

 private:
  bool isFrozen() const;
  bool isOurRoom(const platform::room::Room& room) const;

  std::weak_ptr<platform::room::Room> room_;
  ColourReceiverRoutingGate& gate_;
  ColourStreamerBindingHooks hooks_;
  std::optional<StreamerCandidate> boundStreamer_;
};

}  // namespace qel::transport
