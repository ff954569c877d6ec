// The join: from the typed room key and stream code to a running session.
// Everything here runs on the main loop. Each suspension is followed by a
// check of the attempt; a join whose attempt was replaced (by a disconnect, a
// failure or a newer join) ends there, publishes nothing and releases what
// it made itself. A disconnect also cancels the join task, after which any
// co_await throws, so the stale paths hand their room to the chained room
// disconnect instead of awaiting it here.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/base/player_published_state.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/task_launch.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/session/player_join_failure.hpp"
#include "app/session/player_session.hpp"
#include "app/session/player_session_host.hpp"
#include "conference/call/conference_manager.hpp"
#include "conference/call/participant_tracker.hpp"
#include "conference/call/session_control_service.hpp"
#include "conference/chat/chat_service.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/review/session_review_controller.hpp"
#include "core/qel_bench_trace_sink.hpp"
#include "core/relay_location.hpp"
#include "core/whitespace_trim.hpp"
#include "platform/audio/process_activity.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room.hpp"
#include "platform/room/room_delegate.hpp"
#include "platform/runtime/log.hpp"
#include "services/connection_service.hpp"
#include "services/viewer_admission.hpp"
#include "transport/control/native_playback_control_publisher.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::app {

namespace {

constexpr std::string_view kJoinEnterRoomKey = "Enter a room key";
constexpr std::string_view kJoinEnterStreamCode = "Enter a stream code";
constexpr std::string_view kJoinMissingRelayCredentials = "This session requires relay subscriber credentials";
constexpr std::string_view kJoinActivityReason = "QEL live playback";
constexpr std::string_view kJoinColourControlTopic = "qel/control";
constexpr std::string_view kJoinEditorialControlTopic = "editorial/control";
constexpr std::int64_t kJoinServiceReconnectAttempts = 10;
constexpr int kJoinRoomReconnectAttempts = 10;
const std::vector<double> kJoinDescriptionRequestDelays{0.5, 1, 2, 4, 8};

void recordJoinEvent(const std::shared_ptr<core::QELBenchTraceSink>& sink, std::string_view name,
                     const core::QELBenchTraceSink::Fields& fields) {
  // Tracing is optional: without a sink the event is dropped.
  if (sink) sink->record(std::string(name), fields);
}

// The local participant's permission and attribute changes, as a
// subscription: the room holds the observer weakly; the subscription's
// observer holds it until teardown ends the subscription.
class JoinLocalParticipantObserver final : public platform::room::RoomDelegate {
 public:
  explicit JoinLocalParticipantObserver(std::function<void()> changed) : changed_(std::move(changed)) {}
  void participantDidUpdatePermissions(platform::room::Room&,
                                       const std::shared_ptr<platform::room::Participant>& participant) override {
    // Changes of remote participants say nothing about what this player may publish, so they are
    // ignored.
    if (participant && participant->isLocal()) changed_();
  }
  void participantDidUpdateAttributes(platform::room::Room&,
                                      const std::shared_ptr<platform::room::Participant>& participant,
                                      const platform::room::ParticipantAttributes&) override {
    if (participant && participant->isLocal()) changed_();
  }
  platform::Subject<void> anchor;

 private:
  std::function<void()> changed_;
};

}  // namespace

// Checks the typed fields, claims the attempt and starts the join as a task, without waiting for
// it. Missing input is shown as an error; a call during a running join leaves only a trace event.
void PlayerSession::connect() {
  auto& state = host_.published();
  auto& session = this->state();
  // Trimmed before the test, so a key of nothing but spaces counts as missing and a pasted line
  // break does no harm.
  const std::string roomKey(core::trimmingWhitespaceAndNewlines(state.roomKey.value()));
  if (roomKey.empty()) {
    state.errorMessage.set(std::string(kJoinEnterRoomKey));
    recordJoinEvent(host_.benchTraceSink(), "connect_rejected", {{"reason", "missing_room_key"}});
    return;
  }
  const std::string streamCode(core::trimmingWhitespaceAndNewlines(state.streamCode.value()));
  if (streamCode.empty()) {
    state.errorMessage.set(std::string(kJoinEnterStreamCode));
    recordJoinEvent(host_.benchTraceSink(), "connect_rejected", {{"reason", "missing_stream_code"}});
    return;
  }
  // Both are tested because a failed join clears its attempt before its task has finished; a new
  // join has to wait for that task to drop its handle.
  if (session.connectionAttemptLifecycle.activeAttemptID || session.connectionTask) {
    recordJoinEvent(host_.benchTraceSink(), "connect_rejected", {{"reason", "connection_in_flight"}});
    return;
  }
  const auto attempt = platform::Uuid::generate();
  // Taken as typed, unlike the key and code, because spaces can be part of a password.
  std::string password = state.roomPassword.value();
  // Set before the task starts: runConnection returns at once unless its attempt is the active
  // one, and from here a second connect() is refused.
  setActiveConnectionAttempt(attempt);
  state.currentTimecodeDisplay.set(std::string(kTimecodePlaceholder));
  state.isConnectingToStream.set(true);
  auto operation = [weakSelf = self_, roomKey, streamCode, password = std::move(password),
                    attempt]() mutable -> asio::awaitable<void> {
    // The reference held in this block keeps the session alive while runConnection, which uses its
    // members throughout, is suspended. It is dropped before the session is looked up again below.
    if (const auto self = weakSelf.lock()) {
      try {
        auto run = self->runConnection(std::move(roomKey), std::move(streamCode), std::move(password), attempt);
        co_await std::move(run);
      } catch (...) {
        // A cancelled join (a disconnect) ends here; the disconnect owns
        // the state.
      }
    }
    const auto self = weakSelf.lock();
    if (!self) co_return;
    auto& active = self->state().connectionAttemptLifecycle.activeAttemptID;
    // With a newer attempt active, connectionTask already belongs to that join and must not be
    // cleared by this one.
    if (!active || *active == attempt) self->state().connectionTask.reset();
  };
  session.connectionTask = launchIsolatedTask(*links_.runtime.mainLoop, std::move(operation));
}

// The texts are taken by value because they are needed after suspensions, when the caller's own
// may be gone. Failures go through handleJoinFailure, while a join that has been replaced just
// returns or releases what it made.
asio::awaitable<void> PlayerSession::runConnection(std::string roomKey, std::string streamCode, std::string password,
                                                   platform::Uuid attempt) {
  using services::ConnectionError;
  if (!isCurrentConnectionAttempt(attempt)) co_return;
  auto& session = this->state();
  if (session.roomDisconnectTask) {
    // A copy of the handle, since the state's own may be replaced or cleared while this waits for
    // the earlier room to finish disconnecting.
    const auto pending = *session.roomDisconnectTask;
    auto joined = pending.joined();
    co_await std::move(joined);
    if (!isCurrentConnectionAttempt(attempt)) co_return;
  }

  auto& state = host_.published();
  state.errorMessage.set(std::nullopt);
  // An earlier wrong-password notice becomes a plain request for a password, so it does not look
  // like the answer to this new try.
  if (const auto& challenge = state.roomPasswordChallenge.value();
      challenge && challenge->kind == ConnectionError::Kind::invalidPassword)
    state.roomPasswordChallenge.set(ConnectionError::of(ConnectionError::Kind::passwordRequired));
  state.playbackStats.set(PlayerPlaybackDiagnostics{});
  state.diagnosticReport.set(nullptr);
  state.isPlaying.set(false);
  state.connectionState.set(core::ConnectionState::connecting());
  state.apiConnectionState.set(core::ConnectionState::connecting());
  recordJoinEvent(host_.benchTraceSink(), "connect_started", {});
  links_.outputs.stopOutputTest();

  const auto service = services::ConnectionService::create(
      *links_.runtime.mainLoop, links_.apiBaseURL, kJoinServiceReconnectAttempts, links_.runtime.serviceTransport);
  session.connectionService = service;
  // Captures by reference, which holds as long as it is called only from this coroutine, whose
  // frame owns the texts.
  const auto fail = [&](const PlayerJoinFailure& failure) { handleJoinFailure(failure, roomKey, password, attempt); };

  // A challenge still open means the room is known to want a password, so an empty one is refused
  // without asking the service.
  if (password.empty() && state.roomPasswordChallenge.value()) {
    fail(PlayerJoinFailure::from(ConnectionError::of(ConnectionError::Kind::passwordRequired)));
    co_return;
  }
  std::optional<services::ConnectionService::RoomPreview> preview;
  {
    auto request = service->fetchRoomPreview(roomKey);
    auto result = co_await std::move(request);
    // A failed preview is ignored: it only supplies a display name and an early password check,
    // and the admission below decides.
    if (result) preview = std::move(*result);
  }
  if (!isCurrentConnectionAttempt(attempt)) co_return;
  // Asks for the password before any admission request is sent.
  if (preview && preview->hasPassword && password.empty()) {
    fail(PlayerJoinFailure::from(ConnectionError::of(ConnectionError::Kind::passwordRequired)));
    co_return;
  }
  std::string displayName = roomKey;
  if (preview)
    if (auto name = services::ConnectionService::displayRoomName(preview->displayName)) displayName = std::move(*name);

  services::ViewerAdmission::Arguments arguments;
  arguments.connectionService = service;
  arguments.roomKey = roomKey;
  arguments.role = "player";
  arguments.streamCode = streamCode;
  if (!password.empty()) arguments.password = password;
  // Runs later, while the admission waits, so it looks up the session and checks the attempt anew
  // each time. The repeated request below uses it as well.
  arguments.onWaiting = [weakSelf = self_, displayName, attempt] {
    const auto self = weakSelf.lock();
    if (self && self->isCurrentConnectionAttempt(attempt))
      self->host_.published().waitingForStreamerRoom.set(displayName);
  };
  auto admission = links_.room.admission.admit(arguments);
  auto admitted = co_await std::move(admission);
  if (!admitted) {
    // Staleness is checked before the error is looked at, so a replaced join does not show its
    // failure over the state of a newer one.
    if (!isCurrentConnectionAttempt(attempt)) {
      service->disconnect();
      co_return;
    }
    const auto failure = PlayerJoinFailure::from(admitted.error());
    // Only a refused role leads to a second request, as "viewer" and with the installation
    // identifier. If that fails too, its error is the one reported and there is no third try.
    if (!failure.isRefusedRole()) {
      fail(failure);
      co_return;
    }
    arguments.role = "viewer";
    arguments.clientInstanceID = host_.persistentInstallID();
    auto repeated = links_.room.admission.admit(arguments);
    admitted = co_await std::move(repeated);
    if (!admitted) {
      if (!isCurrentConnectionAttempt(attempt)) {
        service->disconnect();
        co_return;
      }
      fail(PlayerJoinFailure::from(admitted.error()));
      co_return;
    }
  }
  if (!isCurrentConnectionAttempt(attempt)) {
    service->disconnect();
    co_return;
  }
  const services::RoomInfo description = std::move(*admitted);
  state.waitingForStreamerRoom.set(std::nullopt);

  // One already held is kept, so joins do not stack up activities.
  if (!session.mediaSessionActivity)
    session.mediaSessionActivity = platform::audio::ProcessActivity::begin(
        {.userInitiated = true, .latencyCritical = true}, std::string(kJoinActivityReason));
  const bool isColourRoom = description.roomType == core::SessionType::colour;
  state.roomType.set(description.roomType);
  // Applied before the pipeline starts and the room is connected, so the outputs follow the policy
  // before any picture of this session arrives.
  applyWatermarkPolicy(description.viewerWatermarkPolicy);
  state.isConferencingAvailable.set(!isColourRoom);
  // Kept with the session's other subscriptions. The handler checks the attempt, since the service
  // client can still report after its join has been replaced.
  session.cancellables.push_back(service->reconnectionState().statePublisher().subscribe(
      [weakSelf = self_, attempt](const core::ConnectionState& value) {
        const auto self = weakSelf.lock();
        if (self && self->state().connectionAttemptLifecycle.activeAttemptID == attempt)
          self->host_.published().apiConnectionState.set(value);
      }));

  std::shared_ptr<platform::room::Room> room;
  // A complete room maker takes precedence over one that makes only the link. Having neither, or
  // getting nothing from the one in use, leaves the room empty and fails the join.
  if (links_.runtime.makeRoom) {
    room = links_.runtime.makeRoom(description.serverURL, description.token);
  } else if (links_.runtime.makeRoomLink) {
    if (const auto link = links_.runtime.makeRoomLink()) room = platform::room::Room::create(*link);
  }
  if (!room) {
    // The header shows the first words: they say what is missing.
    fail(PlayerJoinFailure::from(std::runtime_error(
        "Room service missing: " + description.serverURL +
        " is not a room service this player can join (it joins the development room service qel_room, at "
        "qel-room:// addresses); start qel_room and give the local service its port (--room-port)")));
    co_return;
  }
  // Stored before the connection is awaited, so the session state already names this room while it
  // is still connecting.
  session.room = room;
  const std::string topic(isColourRoom ? kJoinColourControlTopic : kJoinEditorialControlTopic);
  // Later work is stamped with this generation together with the attempt, which is how results of
  // an older pipeline are told apart.
  const auto generation = startPlaybackPipeline(attempt);

  std::shared_ptr<transport::QUICRelayReceiver> receiver;
  if (!isColourRoom) {
    // Checked before the room is contacted. The receiver start further down dereferences both
    // values on the strength of this test.
    if (!description.relayURL || !description.relaySubscriberToken) {
      fail(PlayerJoinFailure::from(
          ConnectionError::relayUnavailable(std::nullopt, std::string(kJoinMissingRelayCredentials))));
      co_return;
    }
    receiver = makeJoinRelayReceiver(room, topic, generation, attempt);
  }
  // A stale join after this point also takes down what it made: the room,
  // the service client, the receiver and its description requests.
  const auto releaseStaleJoin = [&] {
    if (session.room == room) session.room.reset();
    if (room->connectionState() != platform::room::ConnectionState::disconnected) startRoomDisconnect(room);
    service->disconnect();
    if (receiver) {
      if (session.quicRelayReceiver == receiver) {
        session.quicRelayReceiver.reset();
        if (auto& task = session.metadataRequestTask) task->cancel();
        session.metadataRequestTask.reset();
      }
      receiver->disconnect();
    }
  };

  std::optional<PlayerJoinFailure> roomFailure;
  // Only room errors become a join failure. Other exceptions, cancellation among them, leave
  // runConnection and end in the catch of connect()'s task.
  try {
    auto connecting = room->connect(description.serverURL, description.token,
                                    {.autoSubscribe = false, .reconnectAttempts = kJoinRoomReconnectAttempts});
    co_await std::move(connecting);
  } catch (const platform::room::RoomError& error) {
    roomFailure = PlayerJoinFailure::from(error);
  }
  if (roomFailure) {
    // Needed here because the failure handler does nothing for a stale attempt and would then
    // leave the receiver as it is.
    if (receiver) receiver->disconnect();
    fail(*roomFailure);
    co_return;
  }
  if (!isCurrentConnectionAttempt(attempt)) {
    releaseStaleJoin();
    co_return;
  }

  // Done for both kinds of room. The attempt goes along so that the loss of an earlier call can be
  // told from the loss of this one.
  host_.configureCallAudio(room, state.isConferencingEnabled.value(),
                           [weakSelf = self_, attempt](const std::shared_ptr<platform::room::Room>& ended) {
                             if (const auto self = weakSelf.lock()) self->handleCallConnectionLost(ended, attempt);
                           });
  if (!isColourRoom) {
    // A plain call: nothing of it is awaited, and the attempt is checked
    // after it all the same, so no receiver starts after a teardown.
    host_.enableConferencingIfAvailable();
    if (!isCurrentConnectionAttempt(attempt)) {
      releaseStaleJoin();
      co_return;
    }
  }
  if (const auto local = room->localParticipant()) {
    const auto permissions = local->permissions();
    platform::logger("qel.app.playback")
        ->info("LiveKit call permissions: publish={}, subscribe={}", permissions.canPublish ? 1 : 0,
               permissions.canSubscribe ? 1 : 0);
  }
  // An installed announcement (the room work's) stands in for the
  // machine's own probe of its decoders.
  launchIsolatedTask(*links_.runtime.mainLoop,
                     [weakSelf = self_, room, topic, roomType = description.roomType]() -> asio::awaitable<void> {
                       // Runs beside the join: an announcement that fails with a standard
                       // exception does not hold up or fail the session.
                       try {
                         const auto self = weakSelf.lock();
                         const auto announce = self ? self->host_.codecCapabilitiesPublisher()
                                                    : PlayerSessionHost::CodecCapabilitiesPublisher{};
                         if (announce) {
                           auto publication = announce(roomType, 8);
                           co_await std::move(publication);
                           co_return;
                         }
                         auto publication = transport::NativePlaybackControlPublisher::publishCodecCapabilities(
                             room, topic, std::string(kNativePlayerClientName));
                         co_await std::move(publication);
                       } catch (const std::exception&) {
                         // The next stream description announces them again.
                       }
                     });
  // An earlier request task is dropped even for a colour room, which starts none of its own here.
  if (auto& task = session.metadataRequestTask) task->cancel();
  session.metadataRequestTask.reset();
  if (receiver)
    session.metadataRequestTask = receiver->requestStreamMetadataUntilReceived(
        room, topic, std::string(kNativePlayerClientName), kJoinDescriptionRequestDelays);
  host_.setRelayPlace(core::RelayLocation::place(description.relayURL));

  std::string roomName = room->name().value_or(description.roomKey);
  // value_or covers an absent name only; a name that is present but empty also falls back to the
  // room key.
  if (roomName.empty()) roomName = description.roomKey;
  if (receiver) {
    startJoinRelayReceiver(receiver, room, topic, *description.relayURL, *description.relaySubscriberToken, roomName,
                           generation, attempt);
  } else {
    startJoinColourReceiver(room, topic, description.relayURL, description.relaySubscriberToken, roomName, generation,
                            attempt);
  }

  if (!isColourRoom) {
    links_.room.conferenceManager.attach(room);
    links_.room.participantTracker.attach(room);
    links_.room.chatService.attach(room);
    links_.room.drawingSyncService.attach(room);
    const auto local = room->localParticipant();
    // The starting value. Later changes arrive through the observer below and
    // refreshDataPublishPermission.
    state.canPublishEditorialData.set(local && local->permissions().canPublishData);
    const std::weak_ptr<platform::room::Room> weakRoom = room;
    // Holds the room weakly, as the observer is registered with that same room, and does its work
    // in a task on the main loop, where the published state must be touched.
    auto observer = std::make_shared<JoinLocalParticipantObserver>(
        [weakSelf = self_, weakRoom, attempt, loop = links_.runtime.mainLoop] {
          launchIsolatedTask(*loop, [weakSelf, weakRoom, attempt] {
            const auto self = weakSelf.lock();
            const auto changedRoom = weakRoom.lock();
            if (self && changedRoom) self->refreshDataPublishPermission(changedRoom, attempt);
          });
        });
    room->addDelegate(observer);
    // The empty handler exists to carry the observer's shared pointer. The observer and its own
    // anchor hold each other until this entry in cancellables is ended.
    session.cancellables.push_back(observer->anchor.subscribe([observer] {}));
    links_.room.sessionControlService.attach(room);
    links_.room.sessionReview.configure(room, links_.apiBaseURL, description.roomID, description.token);
    links_.room.chatService.configureCommentStore(links_.apiBaseURL, description.roomID, description.token);
    links_.room.sessionControlService.onMuteRequest = [weakSelf = self_, weakRoom, generation, attempt](
                                                          const std::string& requesterIdentity,
                                                          const std::string& requesterName) {
      if (const auto self = weakSelf.lock())
        self->host_.handleRemoteMuteRequest(requesterIdentity, requesterName, weakRoom, generation, attempt);
    };
    std::string role;
    if (local)
      for (const char c : local->attribute("qel.role").value_or(""))
        role.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    state.isAdmin.set(role == "owner" || role == "admin");
  }

  // The attach and configure calls above run foreign code that may have ended the attempt, so it
  // is checked once more before the refresh loop starts.
  if (!isCurrentConnectionAttempt(attempt)) {
    releaseStaleJoin();
    co_return;
  }
  scheduleCredentialRefresh(service, description, attempt, generation);
  // scheduleCredentialRefresh can fail the connection before it returns; without this check a
  // failed session would then be published as connected.
  if (host_.isCurrentPipelineAttempt(generation, attempt)) {
    state.connectionState.set(core::ConnectionState::connected());
    state.isConnectingToStream.set(false);
    startStatsTask(generation, attempt);
  }
}

// Ends the attempt after a failed step of the join. A password refusal leads back to the
// disconnected state with a challenge; other failures publish an error and the failed state.
void PlayerSession::handleJoinFailure(const PlayerJoinFailure& failure, const std::string& roomKey,
                                      const std::string& password, const platform::Uuid& attempt) {
  auto& state = host_.published();
  if (this->state().connectionAttemptLifecycle.activeAttemptID != attempt) return;
  if (failure.isPasswordRefusal()) {
    // The field may have been edited while the join ran. The password is cleared and the challenge
    // shown only if the field still names the refused room, trimmed the same way as in connect().
    if (core::trimmingWhitespaceAndNewlines(state.roomKey.value()) == roomKey) {
      state.roomPassword.set("");
      state.roomPasswordChallenge.set(failure.connectionError);
    }
    state.connectionState.set(core::ConnectionState::disconnected());
    state.apiConnectionState.set(core::ConnectionState::disconnected());
  } else {
    state.errorMessage.set(failure.description);
    // The detail names only the error's domain and code: the log says why.
    platform::logger("qel.app.playback")->error("Room connection failed: {}", failure.description);
    updatePublishedStringField(failure.detail());
    state.connectionState.set(core::ConnectionState::failed(failure.description));
    // For a join with a password the trace gets a general text in place of the failure's
    // description.
    recordJoinEvent(host_.benchTraceSink(), "connect_failed",
                    {{"error", password.empty() ? failure.description : std::string("Room connection failed")}});
  }
  // The teardown runs while the attempt is still the active one. Clearing it afterwards, together
  // with the end of the join's task, lets connect() accept a new join.
  tearDownPlayback();
  setActiveConnectionAttempt(std::nullopt);
  state.isConnectingToStream.set(false);
}

}  // namespace qel::app
