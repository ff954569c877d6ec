// One player's connection to a live session: the join from the typed room
// key and stream code to a playing programme, the pipeline start with the
// stream descriptions and the relay state, the event handlers, the
// statistics task, its failure, the one teardown and the disconnect, with
// the state of the connection attempt they share (PlayerSessionState:
// attempt, join task, service client, room, receivers, refresh loop,
// statistics task).
//
// Threads: the main loop for every method here unless marked (state()
// aborts debug builds reached from another thread); the receivers' and the
// room's reports arrive on any thread and hop to the main loop. Each hop
// holds the session through the handle its owner gave (`connect`), so a hop
// that arrives after the owner let go finds nothing and does nothing.
// Locks: the session holds none of its own. It takes the video state lock
// (950) for the pipeline start (through the video road), the clean-start
// keyframe throttle, the invalidation of the pipeline identity (then the
// NDI output lock, 960, inside it), the statistics step's reads and the
// short teardown steps on the video road's state; the audio state lock
// (930) alone for a description's audio figures; the NDI output lock alone
// when a pipeline start hands the running sender the new identity. It
// stops players and decoders after those locks are let go, and calls its
// host with none of them held.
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
#include "platform/runtime/subject.hpp"
#include "platform/runtime/subscription.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"
#include "transport/receivers/colour_stream/colour_receiver_route.hpp"
#include "transport/receivers/relay/quic_relay_receiver_types.hpp"

namespace qel::core {
class ConnectionState;
struct ViewerWatermarkPolicy;
}  // namespace qel::core
namespace qel::color {
struct TimecodeMessage;
}
namespace qel::media {
class DisplayLinkProvider;
}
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

// One relay state as it reached the main loop.
struct RelayStateHop {
  transport::QUICRelayReceiverState state = transport::QUICRelayReceiverState::disconnected;
  std::uint64_t generation = 0;
  std::optional<platform::Uuid> attempt;
};

inline constexpr std::uint64_t kCleanStartKeyframeIntervalNs = 999'999'999;
inline constexpr std::string_view kCleanStartKeyframeReason = "metadata_received";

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
  // That handle, for a caller that drives the statistics step itself.
  std::weak_ptr<PlayerSession> handle() const { return self_; }

  PlayerSessionState& state();
  const PlayerSessionState& state() const;

  // ---- Attempt checks and event handlers (player_session_event_handlers.cpp) ----
  void setActiveConnectionAttempt(std::optional<platform::Uuid> attempt);
  // The join's check between its steps: `attempt` is still the active
  // connection attempt. The InTask form also sees the calling task's
  // cancellation.
  bool isCurrentConnectionAttempt(const std::optional<platform::Uuid>& attempt) const;
  asio::awaitable<bool> isCurrentConnectionAttemptInTask(platform::Uuid attempt);
  // The same for an attempt that may be absent (two absent ones are equal).
  bool isActiveConnectionAttempt(const std::optional<platform::Uuid>& attempt) const;
  // Admission's waiting room (absent: not waiting).
  void mirrorWaitingForStreamer(std::optional<std::string> roomName);
  // The service client's state, kept only while `attempt` is the active one.
  void mirrorServiceState(const core::ConnectionState& state, const platform::Uuid& attempt);
  // The receiver's timecode publisher: dropped for a stale pipeline.
  void handleReceiverTimecode(const color::TimecodeMessage& message, std::uint64_t generation,
                              const std::optional<platform::Uuid>& attempt);
  // The colour receiver's second timecode subscriber: dropped for a stale
  // connection attempt.
  void handleAttemptTimecode(const color::TimecodeMessage& message, const std::optional<platform::Uuid>& attempt);
  // "HH:MM:SS:FF", ";" before the frames for drop-frame.
  static std::string timecodeDisplayText(const color::TimecodeMessage& message);
  // The local participant changed: its publish-data permission, when
  // `room` is still the session's room and `attempt` the active one.
  void refreshDataPublishPermission(const std::weak_ptr<platform::room::Room>& room, const platform::Uuid& attempt);

  // ---- Pipeline start, stream description, watermark policy and relay
  // state (player_session_pipeline_start.cpp) ----
  // Any thread: starts a new playback pipeline identity: the generation
  // grows by one, the attempt is stored and the per-pipeline video state
  // starts over. Returns the new generation.
  std::uint64_t beginNewPipelineGeneration(std::optional<platform::Uuid> attempt);
  // The teardown's end of the pipeline identity (video, then NDI output lock).
  void invalidatePipelineGeneration();
  // Publishes the room's policy; only the switch to enabled stops the clean
  // external outputs, with its message.
  void applyWatermarkPolicy(const core::ViewerWatermarkPolicy& policy);
  // A new pipeline generation with its decoder, clock, playout buffer,
  // audio identity and display link (the runtime's, or a system link
  // ticking on its fallback timer). Returns the generation.
  std::uint64_t startPlaybackPipeline(platform::Uuid attempt);
  // The same with a given display link provider.
  std::uint64_t startPlaybackPipeline(std::optional<platform::Uuid> attempt,
                                      std::shared_ptr<media::DisplayLinkProvider> displayLink);
  // The receiver's callback thread: one stream description.
  void handleStreamMetadata(const transport::StreamMetadata& metadata, std::uint64_t generation,
                            std::optional<platform::Uuid> attempt);
  // Any thread: true at most once a second while a keyframe is awaited.
  bool shouldRequestCleanStartKeyframe(std::uint64_t generation);
  // A receiver's stream-description handler: the description to the
  // session, the codec capabilities to the room every time, and at most one
  // clean-start keyframe request a second through `requestKeyframe`.
  std::function<void(const transport::StreamMetadata&)> makeStreamDescriptionHandler(
      std::shared_ptr<platform::room::Room> room, std::string topic, std::uint64_t generation,
      std::optional<platform::Uuid> attempt, StreamDescriptionKeyframePath path,
      std::function<void(std::string)> requestKeyframe);
  // A receiver's keyframe-request publisher: each call publishes one request
  // on the room's data topic from the main loop; nothing is retried.
  std::function<void()> makeKeyframeRequestPublisher(std::shared_ptr<platform::room::Room> room, std::string topic);
  // Publishes one keyframe request reliably on `topic` and logs the
  // outcome; nothing is retried.
  asio::awaitable<void> publishNativeKeyframeRequest(std::shared_ptr<platform::room::Room> room, std::string topic);
  // Any thread: the relay receiver's state callback; `reconnects` is the
  // receiver's reconnectReasonTotal when the state came.
  void handleRelayConnectionState(transport::QUICRelayReceiverState state, std::uint64_t generation,
                                  std::optional<platform::Uuid> attempt, std::int64_t reconnects);
  // Every relay state hop, after the checks.
  platform::Subject<RelayStateHop>& relayStateObserved() { return relayStateObserved_; }

  // ---- The statistics task (player_session_stats_task.cpp) ----
  // Starts the 100 ms statistics loop of (generation, attempt) as the
  // state's statsTask; an earlier run is let go (it ends on its next step),
  // not cancelled.
  void startStatsTask(std::uint64_t generation, std::optional<platform::Uuid> attempt);
  // One step of the statistics loop of (generation, attempt), holding the
  // session (and so its owner) only while it runs on the main loop; false
  // when the run ends. `tick` and `second` are the run's counters.
  static asio::awaitable<bool> runStatsStep(std::weak_ptr<PlayerSession> weakSelf, std::uint64_t generation,
                                            std::optional<platform::Uuid> attempt, std::int64_t& tick,
                                            std::int64_t& second);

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
  // `firstDial`: the receiver has not reconnected yet, so a connecting state
  // is its first dial, which the join's own state already covers.
  void relayConnectionStateChanged(transport::QUICRelayReceiverState state, std::uint64_t generation,
                                   std::optional<platform::Uuid> attempt, bool firstDial = false);
  // The picture watchdog's sample of one statistics second.
  void samplePictureWatchdog(std::uint64_t generation, const std::optional<platform::Uuid>& attempt);

  Links links_;
  PlayerSessionHost& host_;
  std::weak_ptr<PlayerSession> self_;
  PlayerSessionState state_;
  platform::Subject<RelayStateHop> relayStateObserved_;
};

}  // namespace qel::app
