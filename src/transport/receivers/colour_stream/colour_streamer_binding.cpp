#include "transport/receivers/colour_stream/colour_streamer_binding.hpp"

namespace qel::transport {

bool ColourStreamerBinding::isFrozen() const {
  return (hooks_.terminalReported && hooks_.terminalReported()) || gate_.route() == ColourReceiverRoute::relay;
}

bool ColourStreamerBinding::isOurRoom(const platform::room::Room& room) const {
  const auto ours = room_.lock();
  return ours && ours.get() == &room;
}

void ColourStreamerBinding::bindStreamer(const std::shared_ptr<platform::room::Room>& room) {
  if (!room || !isOurRoom(*room) || isFrozen()) return;
  const auto candidates = streamerCandidates(*room);
  std::optional<StreamerCandidate> chosen;
  if (!candidates.empty()) chosen = candidates.front();
  if (chosen == boundStreamer_) return;

  const bool wasBound = boundStreamer_.has_value();
  // The same streamer in a new session (a rejoin): its direct state must go.
  const bool sameIdentity = wasBound && chosen && chosen->identity == boundStreamer_->identity;
  if (wasBound) {
    if (hooks_.resetP2PWindow) hooks_.resetP2PWindow();
    // A streamer that simply vanished from a working direct session leaves
    // the route alone: the direct path's own failure decides.
    const bool vanishedWhileDirect = !chosen && gate_.route() == ColourReceiverRoute::direct;
    if (!vanishedWhileDirect) gate_.locked([](ColourReceiverRoutingGate::State& state) { state.resetDirectState(); });
  }
  if (hooks_.resetDirectRedial) hooks_.resetDirectRedial();
  boundStreamer_ = chosen;
  if (chosen) {
    if (hooks_.bindStreamerPeer) hooks_.bindStreamerPeer(chosen->identity, sameIdentity);
  } else if (hooks_.releaseSignalingPeer) {
    hooks_.releaseSignalingPeer();
  }
}

bool ColourStreamerBinding::shouldAdmitSignaling(
    platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& participant) {
  if (!participant || !isOurRoom(room) || isFrozen()) return false;
  const auto identity = participant->identity();
  // The room's own participant under that identity, not a stale session.
  if (!identity || room.remoteParticipant(*identity) != participant) return false;
  if (!carriesStreamerRole(*participant)) return false;
  const auto sid = participant->sid();
  const auto matchesBound = [&] {
    return boundStreamer_ && boundStreamer_->identity == *identity &&
           (sid ? boundStreamer_->sid == *sid : boundStreamer_->sid.empty());
  };
  if (!matchesBound()) bindStreamer(room.shared_from_this());
  return matchesBound();
}

}  // namespace qel::transport
