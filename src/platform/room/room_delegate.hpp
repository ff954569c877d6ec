// What a room tells the services attached to it. Every method has an empty
// default; a delegate overrides what it needs.
//
// Calls come on the room's strand, never on the caller's executor, with no
// lock held: a delegate may read the room, add or remove delegates, or drop
// the room from inside a call. A delegate removed during a dispatch is not
// called again, not even later in the same dispatch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/room/participant.hpp"
#include "platform/room/room_error.hpp"
#include "platform/room/room_types.hpp"
#include "platform/room/track_publication.hpp"

namespace qel::platform::room {

class Room;

class RoomDelegate {
 public:
  virtual ~RoomDelegate() = default;

  virtual void roomDidConnect(Room&) {}
  virtual void roomIsReconnecting(Room&) {}
  virtual void roomDidReconnect(Room&) {}
  // `error` is absent when this client asked for the disconnect.
  virtual void roomDidDisconnect(Room&, const std::optional<RoomError>& /*error*/) {}
  virtual void roomDidUpdateConnectionState(Room&, ConnectionState /*state*/, ConnectionState /*previous*/) {}
  virtual void roomDidUpdateMetadata(Room&, const std::optional<std::string>& /*metadata*/) {}

  // `sender` is null for a message the service itself sent.
  virtual void roomDidReceiveData(Room&, const std::shared_ptr<RemoteParticipant>& /*sender*/,
                                  std::span<const std::uint8_t> /*payload*/, const std::string& /*topic*/) {}

  virtual void participantDidConnect(Room&, const std::shared_ptr<RemoteParticipant>&) {}
  virtual void participantDidDisconnect(Room&, const std::shared_ptr<RemoteParticipant>&) {}

  // These three include the local participant.
  virtual void participantDidUpdateName(Room&, const std::shared_ptr<Participant>&,
                                        const std::optional<std::string>& /*name*/) {}
  // `changed` holds the keys that changed with their new values ("" for a
  // removed key).
  virtual void participantDidUpdateAttributes(Room&, const std::shared_ptr<Participant>&,
                                              const ParticipantAttributes& /*changed*/) {}
  virtual void participantDidUpdatePermissions(Room&, const std::shared_ptr<Participant>&) {}
  // The local participant's sid arrived after the connect.
  virtual void localParticipantDidUpdateSid(Room&, const std::shared_ptr<LocalParticipant>&) {}

  // Loudest first; every participant not listed is silent.
  virtual void roomDidUpdateActiveSpeakers(Room&, const std::vector<std::shared_ptr<Participant>>& /*speakers*/) {}
  virtual void participantDidUpdateConnectionQuality(Room&, const std::shared_ptr<Participant>&,
                                                     ConnectionQuality /*quality*/) {}

  virtual void participantDidPublishTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
                                          const std::shared_ptr<RemoteTrackPublication>&) {}
  virtual void participantDidUnpublishTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
                                            const std::shared_ptr<RemoteTrackPublication>&) {}
  virtual void participantDidSubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
                                            const std::shared_ptr<RemoteTrackPublication>&) {}
  virtual void participantDidUnsubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
                                              const std::shared_ptr<RemoteTrackPublication>&) {}
  // Remote and local tracks alike.
  virtual void participantDidUpdateTrackMuted(Room&, const std::shared_ptr<Participant>&,
                                              const std::shared_ptr<TrackPublication>&, bool /*muted*/) {}
  virtual void localParticipantDidPublishTrack(Room&, const std::shared_ptr<LocalTrackPublication>&) {}
  virtual void localParticipantDidUnpublishTrack(Room&, const std::shared_ptr<LocalTrackPublication>&) {}
};

}  // namespace qel::platform::room
