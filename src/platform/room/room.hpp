// A room of the real-time room service, as one client sees it: connection
// state, the room's name, sid and metadata, the local participant and the
// remote ones, and the delegates that hear about changes.
//
//   auto room = Room::create(link);
//   room->addDelegate(tracker);                  // held weakly
//   co_await room->connect(url, token, {.autoSubscribe = false, .reconnectAttempts = 10});
//   co_await room->localParticipant()->publishData(bytes, {.topic = "qel/control"});
//
// Ownership: whoever joins the room owns it (shared); services hold it
// weakly. Dropping the last owner without a disconnect leaves the room on
// the service side as soon as the strand runs; operations still pending
// then complete with `cancelled`.
//
// Threads: getters and operations are safe from any thread. State changes
// and every delegate call happen on the room's strand (its own SerialQueue,
// or the RunLoop the creator gave, e.g. a ManualExecutor in tests);
// completions run there too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/room/participant.hpp"
#include "platform/room/room_connection.hpp"
#include "platform/room/room_delegate.hpp"
#include "platform/room/room_error.hpp"
#include "platform/room/room_event.hpp"
#include "platform/room/room_link.hpp"
#include "platform/room/room_types.hpp"
#include "platform/runtime/observer_entries.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform {
class SerialQueue;
}

namespace qel::platform::room {

class Room final : public std::enable_shared_from_this<Room> {
 public:
  // `strand` null: the room runs on a SerialQueue of its own.
  static std::shared_ptr<Room> create(RoomLink& link, RunLoop* strand = nullptr);
  ~Room();

  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  ConnectionState connectionState() const;
  std::optional<std::string> name() const;
  std::optional<std::string> sid() const;
  std::optional<std::string> metadata() const;
  std::shared_ptr<LocalParticipant> localParticipant() const;
  // In the order they joined.
  std::vector<std::shared_ptr<RemoteParticipant>> remoteParticipants() const;
  std::shared_ptr<RemoteParticipant> remoteParticipant(std::string_view identity) const;
  RunLoop& strand() const { return *strand_; }

  // Set semantics: adding a delegate twice is a no-op.
  void addDelegate(const std::weak_ptr<RoomDelegate>& delegate);
  void removeDelegate(const RoomDelegate* delegate);

  // Errors: alreadyConnected, unknownToken, unknownRoom and what the backend
  // reports; `cancelled` when a disconnect came first.
  void connect(std::string url, std::string token, ConnectOptions options, RoomCompletion<void> done);
  asio::awaitable<void> connect(std::string url, std::string token, ConnectOptions options);
  // Never fails; a room that is not connected completes at once.
  void disconnect(RoomCompletion<void> done);
  asio::awaitable<void> disconnect();

 private:
  friend class LocalParticipant;
  friend class RemoteTrackPublication;

  Room(std::unique_ptr<SerialQueue> ownStrand, RunLoop& strand);

  // Strand only, from here down.
  template <class F>
  void onStrand(F work);
  template <class F>
  void dispatch(F call);
  void forgetDeadDelegate(std::uint64_t id);
  void handle(RoomEvent event);
  void setState(ConnectionState state);
  void finishConnect(RoomResult<RoomSnapshot> result);
  void applySnapshot(const RoomSnapshot& snapshot, bool announceChanges);
  std::shared_ptr<RemoteParticipant> addRemote(const ParticipantInfo& info, bool announce);
  void removeRemote(const std::string& sid, bool announce);
  void updateParticipant(const std::shared_ptr<Participant>& participant, const ParticipantInfo& info);
  void clearRemotes();
  std::shared_ptr<RemoteParticipant> remoteBySid(const std::string& sid) const;
  std::shared_ptr<Participant> participantBySid(const std::string& sid) const;
  std::shared_ptr<RemoteTrackPublication> remotePublicationBySid(const std::string& trackSid,
                                                                 std::shared_ptr<RemoteParticipant>* owner) const;
  void addRemoteTrack(const std::shared_ptr<RemoteParticipant>& participant, const TrackInfo& track, bool announce);
  void removeRemoteTrack(const std::shared_ptr<RemoteParticipant>& participant, const std::string& trackSid);
  void completeSwitch(TrackSource source, RoomResult<std::optional<TrackInfo>> result,
                      LocalParticipant::SwitchCompletion done);

  void on(event::ParticipantJoined&& e);
  void on(event::ParticipantLeft&& e);
  void on(event::ParticipantUpdated&& e);
  void on(event::TrackPublished&& e);
  void on(event::TrackUnpublished&& e);
  void on(event::TrackMuted&& e);
  void on(event::DataReceived&& e);
  void on(event::RoomMetadataChanged&& e);
  void on(event::ActiveSpeakersChanged&& e);
  void on(event::ConnectionQualityChanged&& e);
  void on(event::VideoFrameReceived&& e);
  void on(event::Reconnecting&& e);
  void on(event::Reconnected&& e);
  void on(event::Disconnected&& e);

  // Operations the participants and publications hand over.
  void publishData(OutgoingData data, RoomCompletion<void> done);
  void setSourceEnabled(TrackSource source, bool enabled, LocalParticipant::SwitchCompletion done);
  void updateLocal(std::optional<std::string> name, std::optional<ParticipantAttributes> attributes,
                   RoomCompletion<void> done);
  void setSubscribed(std::shared_ptr<RemoteTrackPublication> publication, bool subscribed, RoomCompletion<void> done);
  void setVolume(const std::string& trackSid, double volume);

  std::unique_ptr<SerialQueue> ownStrand_;
  RunLoop* const strand_;
  std::unique_ptr<RoomConnection> connection_;
  std::shared_ptr<LocalParticipant> local_;

  mutable OrderedMutex mutex_{900, "room"};
  // Guarded by mutex_; written on the strand only.
  ConnectionState state_ = ConnectionState::disconnected;
  std::optional<std::string> name_;
  std::optional<std::string> sid_;
  std::optional<std::string> metadata_;
  std::vector<std::shared_ptr<RemoteParticipant>> remotes_;
  struct RegisteredDelegate {
    std::uint64_t id;
    std::weak_ptr<RoomDelegate> delegate;
  };
  std::map<const RoomDelegate*, RegisteredDelegate> delegateIds_;

  ObserverEntries<std::weak_ptr<RoomDelegate>> delegates_;

  // Strand only.
  ConnectOptions options_;
  std::optional<RoomCompletion<void>> pendingConnect_;
  std::vector<RoomEvent> earlyEvents_;  // while pendingConnect_ is set
};

}  // namespace qel::platform::room
