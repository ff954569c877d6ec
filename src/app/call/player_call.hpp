// The player's video call: taking part in the call the room offers, the
// local camera, microphone and screen share, the notices that say why a
// device did not start, the lookup of participants' video tracks, the
// automatic start of the call after a join and the remote mute requests.
//
// Threads: the main loop for every method here unless marked; the
// published state aborts debug builds when it is reached from another
// thread. The operations that wait hold the call's owner through the handle
// it gave (`connect`), so the owner outlives each of them.
// Locks: the call holds none of its own; its host takes the video state
// lock (950) only to copy the pipeline generation.
//
// It publishes through PlayerCallHost and never includes the view model.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/base/active_screen_share.hpp"
#include "app/base/capture_authorization.hpp"
#include "platform/data/uuid.hpp"

namespace qel::conference {
class ConferenceManager;
class ParticipantTracker;
}  // namespace qel::conference
namespace qel::platform::room {
class Room;
class TrackPublication;
}  // namespace qel::platform::room

namespace qel::app {

class PlayerCallHost;
struct PlayerRuntime;

class PlayerCall final {
 public:
  struct Links {
    PlayerCallHost& host;
    const PlayerRuntime& runtime;
    conference::ConferenceManager& conferenceManager;
    conference::ParticipantTracker& participantTracker;
  };

  explicit PlayerCall(Links links);
  PlayerCall(const PlayerCall&) = delete;
  PlayerCall& operator=(const PlayerCall&) = delete;

  // The handle every wait and hop holds: it keeps the call's owner (and so
  // the host) alive while it runs. Set once, before anything starts.
  void connect(std::weak_ptr<PlayerCall> self);

  // ---- Controls (player_call.cpp) ----
  // Publishes a new notice (a fresh id every time) and its message as the
  // error line.
  void showCallNotice(std::string title, std::string message, bool opensSettings);
  // Only while the call is on: silences remote call audio, switches the
  // local devices off, detaches the call and publishes the flags false.
  asio::awaitable<void> leaveCall();
  // Only while the room offers a call.
  void toggleConferencing();
  // Only while the call is on. Every flag is copied from the conference
  // manager after the wait, never from the intention.
  asio::awaitable<void> toggleCamera();
  asio::awaitable<void> toggleMicrophone();
  asio::awaitable<void> toggleScreenShare();
  // Authorised: true; not yet decided: the prompt's answer; denied or
  // restricted: false without a prompt.
  asio::awaitable<bool> requestCaptureAccess(CaptureMediaType type);

  // ---- Tracks (player_call_tracks.cpp) ----
  std::optional<ActiveScreenShare> activeScreenShare() const;
  // The call room's camera or screen-share track of a participant: the
  // local one's publication of that source, or a remote one's subscribed
  // video publication (matched by identity, else sid). Null when there is no
  // room or no such track.
  std::shared_ptr<platform::room::TrackPublication> cameraTrack(
      const conference::TrackedParticipant& participant) const;
  std::shared_ptr<platform::room::TrackPublication> screenShareTrack(
      const conference::TrackedParticipant& participant) const;

  // ---- The joined room's handlers (player_call_room.cpp) ----
  // Joins the call when the room offers one and it is not on yet.
  void enableConferencingIfAvailable();
  // Any thread: a participant asked this viewer to mute. Honoured only for
  // a participant of `room` whose service-set role is owner or admin.
  void handleRemoteMuteRequest(std::string requesterIdentity, std::string requesterName,
                               std::weak_ptr<platform::room::Room> room, std::uint64_t generation,
                               platform::Uuid attempt);

 private:
  PlayerCallHost& host_;
  const PlayerRuntime& runtime_;
  conference::ConferenceManager& conferenceManager_;
  conference::ParticipantTracker& participantTracker_;
  std::weak_ptr<PlayerCall> self_;
};

}  // namespace qel::app
