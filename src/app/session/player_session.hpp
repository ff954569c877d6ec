// One player's connection to a live session: the join from the typed room
// key and stream code to a playing programme, its failure, the one teardown
// and the disconnect, with the state of the connection attempt they share
// (PlayerSessionState: attempt, join task, service client, room, receivers,
// refresh loop).
//
// Threads: the main loop for every method here unless marked (state()
// aborts debug builds reached from another thread); the receivers' and the
// room's reports arrive on any thread and hop to the main loop. Each hop
// holds the session through the handle its owner gave (`connect`), so a hop
// that arrives after the owner let go finds nothing and does nothing.
// Locks: the session holds none of its own. It takes the video state lock
// (950) only for the short teardown steps on the video road's state, and
// stops players and decoders after that lock is let go.
//
// It publishes through PlayerSessionHost and never includes the view model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/session/player_session_state.hpp"
#include "app/session/player_receiver_wiring.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/subscription.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"
#include "transport/receivers/colour_stream/colour_receiver_route.hpp"
#include "transport/receivers/relay/quic_relay_receiver_types.hpp"

namespace qel::conference {
class ConferenceManager;
class ParticipantTracker;
class ChatService;
class DrawingSyncService;
class SessionControlService;
class SessionReviewController;
}  // namespace qel::conference
namespace qel::platform::room {
class Room;
}
namespace qel::services {
class ConnectionService;
struct RelayTokenRefreshPolicy;
struct RoomInfo;
class ViewerAdmission;
}  // namespace qel::services
namespace qel::transport {
class ColourStreamReceiver;
class QUICRelayReceiver;
class ReceivedProgramme;
struct StreamMetadata;
}  // namespace qel::transport

namespace qel::app {

class PlayerAudioRoad;
class PlayerOutputs;
class PlayerSessionHost;
class PlayerVideoRoad;
struct PlayerJoinFailure;
struct PlayerRuntime;

// The client name the player announces itself by in a room's control topic.
inline constexpr std::string_view kNativePlayerClientName = "qel-native-player";

// Where a receiver's clean-start keyframe request goes: the relay receiver
// at once, the colour receiver through the main loop.
enum class StreamDescriptionKeyframePath : std::uint8_t { relay, hybrid };

class PlayerSession final {
 public:
  // The services a joined room is handed to, constant for the session's life.
  struct RoomServices {
    services::ViewerAdmission& admission;
    conference::ConferenceManager& conferenceManager;
    conference::ParticipantTracker& participantTracker;
    conference::ChatService& chatService;
    conference::DrawingSyncService& drawingSyncService;
    conference::SessionControlService& sessionControlService;
    conference::SessionReviewController& sessionReview;
  };
  struct Links {
    PlayerSessionHost& host;
    const PlayerRuntime& runtime;
    std::string apiBaseURL;
    PlayerVideoRoad& video;
    PlayerAudioRoad& audio;
    PlayerOutputs& outputs;
    RoomServices room;
  };

  explicit PlayerSession(Links links);
  PlayerSession(const PlayerSession&) = delete;
  PlayerSession& operator=(const PlayerSession&) = delete;

  // The handle every hop and task holds: it keeps the session's owner (and
  // so the host) alive while it runs. Set once, before anything starts.
  void connect(std::weak_ptr<PlayerSession> self);

  PlayerSessionState& state();
  const PlayerSessionState& state() const;
  void setActiveConnectionAttempt(std::optional<platform::Uuid> attempt);
  // The join's check between its steps: `attempt` is still the active one.
  bool isCurrentConnectionAttempt(const std::optional<platform::Uuid>& attempt) const;

  // ---- The join (player_session_join.cpp) ----
  // Validates the typed room key and stream code and starts one join; a join
  // already in flight, or a joined session, refuses it.
  void connect();
  // The join task of one attempt. Every suspension is followed by a check;
  // a stale join publishes nothing and releases what it made itself.
  asio::awaitable<void> runConnection(std::string roomKey, std::string streamCode, std::string password,
                                      platform::Uuid attempt);
  // A current attempt's join failure: the password challenge, or the error
  // published and the session torn down.
  void handleJoinFailure(const PlayerJoinFailure& failure, const std::string& roomKey, const std::string& password,
                         const platform::Uuid& attempt);

  // ---- The join's receivers (player_session_receivers.cpp) ----
  // Before the room connects: a relay receiver with its description
  // subscription, registered with the room.
  std::shared_ptr<transport::QUICRelayReceiver> makeJoinRelayReceiver(const std::shared_ptr<platform::room::Room>& room,
                                                                      const std::string& topic,
                                                                      std::uint64_t generation,
                                                                      const platform::Uuid& attempt);
  // After the room connected: settings, callbacks and subscriptions, then
  // the receiver connects.
  void startJoinRelayReceiver(const std::shared_ptr<transport::QUICRelayReceiver>& receiver,
                              const std::shared_ptr<platform::room::Room>& room, const std::string& topic,
                              std::string relayURL, std::string token, std::string roomName, std::uint64_t generation,
                              const platform::Uuid& attempt);
  void startJoinColourReceiver(const std::shared_ptr<platform::room::Room>& room, const std::string& topic,
                               std::optional<std::string> relayURL, std::optional<std::string> token,
                               std::string roomName, std::uint64_t generation, const platform::Uuid& attempt);

  // ---- Relay credential refresh (player_session_credential_refresh.cpp) ----
  // Starts the one refresh loop of a join, or fails the session when the
  // credentials cannot be refreshed safely.
  void scheduleCredentialRefresh(std::shared_ptr<services::ConnectionService> service, services::RoomInfo room,
                                 platform::Uuid attempt, std::uint64_t generation);
  // The refresh timing the player uses.
  static services::RelayTokenRefreshPolicy credentialRefreshPolicy();
  // Waits `seconds` on the wall and the continuous clock, whichever ends
  // first, rechecking both at least every 30 s; returns early (never throws)
  // when the calling task is cancelled or its sleep task is.
  asio::awaitable<void> sleepForCredentialRefresh(double seconds);

  // ---- Failure, teardown and disconnect (player_session_teardown.cpp) ----
  // Ends the session with `message`; each attempt fails at most once.
  void failConnection(std::uint64_t generation, const platform::Uuid& attempt, std::string message);
  // Stops everything the join and the pipeline started; safe when nothing runs.
  void tearDownPlayback();
  // The user's and automation's disconnect: teardown, then the state of a
  // player that has not joined (room key and stream code stay).
  void disconnect();
  // Disconnects `room` in the background, after every earlier disconnect.
  void startRoomDisconnect(std::shared_ptr<platform::room::Room> room);
  // The statistics' last error, also logged.
  void updatePublishedStringField(std::string message);
  // The relay receiver's state for the join's attempt.
  void handleRelayFailure(transport::QUICRelayReceiverState state, std::uint64_t generation,
                          const platform::Uuid& attempt, std::optional<std::string> latestFailureMessage);
  // Any thread: the relay receiver's failure report (hops to the main loop).
  void recordTransportFailure(std::string message, platform::Uuid attempt);
  // Any thread: the colour receiver's mode change and terminal failure.
  // `route` reads the receiver's route on the main loop, when the change is
  // applied (the route may have moved since the change was reported).
  void handleColourModeChange(transport::HybridTransportMode mode,
                              std::function<transport::ColourReceiverRoute()> route, std::uint64_t generation,
                              std::optional<platform::Uuid> attempt);
  void handleColourTerminalFailure(std::string message, std::uint64_t generation, platform::Uuid attempt);
  // Any thread: the call's room went away; ends the call, not playback.
  void handleCallConnectionLost(std::shared_ptr<platform::room::Room> room, platform::Uuid attempt);

 private:
  static asio::awaitable<void> runCredentialRefreshLoop(std::weak_ptr<PlayerSession> weakSelf,
                                                        std::shared_ptr<services::ConnectionService> service,
                                                        services::RoomInfo room, platform::Uuid attempt,
                                                        std::uint64_t generation);

  // The wiring of player_receiver_wiring.hpp reaches the roads and the host
  // as the join does.
  friend void subscribeReceiverMedia(PlayerSession&, transport::ReceivedProgramme&, std::uint64_t,
                                     const platform::Uuid&, std::vector<platform::Subscription>&);
  friend void subscribeReceiverMedia(PlayerSession&, transport::ColourStreamReceiver&, std::uint64_t,
                                     const platform::Uuid&, std::vector<platform::Subscription>&);
  friend void subscribeReceiverStreamDescriptions(PlayerSession&, transport::ReceivedProgramme&, std::uint64_t,
                                                  const platform::Uuid&,
                                                  std::function<void(const transport::StreamMetadata&)>,
                                                  std::vector<platform::Subscription>&);

  void assertOnMainLoop() const;

  Links links_;
  PlayerSessionHost& host_;
  std::weak_ptr<PlayerSession> self_;
  PlayerSessionState state_;
};

}  // namespace qel::app
