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

#include "app/player_join_failure.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/base/task_launch.hpp"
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

// Takes one join from the typed fields to a running receiver. connect() checks the input, makes
// the attempt's id and launches runConnection, which passes through room preview, admission,
// playback pipeline, room connection and receiver start in that order. Failures of the current
// attempt go through handleJoinFailure, which publishes them, tears playback down and frees the
// attempt for the next connect(). Once a room exists, a replaced join cleans up through
// releaseStaleJoin, which touches shared fields only where they still hold its own objects.
// Editorial rooms get the relay receiver and the conference services; colour rooms get their own
// receiver and neither calls nor chat.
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
  // Callers pass the sink as it is; without one the event is dropped.
  if (sink) sink->record(std::string(name), fields);
}

// The local participant's permission and attribute changes, as a
// subscription: the room holds the observer weakly; the subscription's
// observer holds it until teardown ends the subscription.
class JoinLocalParticipantObserver final : public platform::room::RoomDelegate {
 public:
  // The callback is called without a test, so it must not be empty.
  explicit JoinLocalParticipantObserver(std::function<void()> changed) : changed_(std::move(changed)) {}
  void participantDidUpdatePermissions(platform::room::Room&,
                                       const std::shared_ptr<platform::room::Participant>& participant) override {
    // Other participants' changes, and a missing participant, are passed over.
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

// Refusals leave the current attempt untouched. Missing input shows a message, while a join in
// flight is refused with just a trace event.
void PlayerViewModel::connect() {
  auto& state = published();
  auto& main = mainState();
  const std::string roomKey(core::trimmingWhitespaceAndNewlines(state.roomKey.value()));
  if (roomKey.empty()) {
    state.errorMessage.set(std::string(kJoinEnterRoomKey));
    recordJoinEvent(main.benchTraceSink, "connect_rejected", {{"reason", "missing_room_key"}});
    return;
  }
  const std::string streamCode(core::trimmingWhitespaceAndNewlines(state.streamCode.value()));
  if (streamCode.empty()) {
    state.errorMessage.set(std::string(kJoinEnterStreamCode));
    recordJoinEvent(main.benchTraceSink, "connect_rejected", {{"reason", "missing_stream_code"}});
    return;
  }
  // A successful join keeps its attempt, so this also refuses while already connected. The task is
  // tested as well because it can still be winding down after its attempt was cleared.
  if (main.connectionAttemptLifecycle.activeAttemptID || main.connectionTask) {
    recordJoinEvent(main.benchTraceSink, "connect_rejected", {{"reason", "connection_in_flight"}});
    return;
  }
  const auto attempt = platform::Uuid::generate();
  // Taken as typed, unlike the two trimmed keys: spaces may belong to a password.
  std::string password = state.roomPassword.value();
  // Set before the launch, because runConnection begins by checking that its attempt is the active
  // one.
  setActiveConnectionAttempt(attempt);
  state.currentTimecodeDisplay.set(std::string(kTimecodePlaceholder));
  state.isConnectingToStream.set(true);
  auto operation = [weakSelf = weak_from_this(), roomKey, streamCode, password = std::move(password),
                    attempt]() mutable -> asio::awaitable<void> {
    // The strong hold spans the whole run, since runConnection is a member coroutine and uses the
    // view model after each suspension. It is dropped before the handle is cleared below.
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
    auto& active = self->mainState().connectionAttemptLifecycle.activeAttemptID;
    // With a different attempt active, the handle belongs to the newer join and has to stay.
    if (!active || *active == attempt) self->mainState().connectionTask.reset();
  };
  main.connectionTask = launchIsolatedTask(*runtime_.mainLoop, std::move(operation));
}

// The strings are taken by value and so live in the coroutine's frame. The fail lambda refers to
// them across the suspensions.
asio::awaitable<void> PlayerViewModel::runConnection(std::string roomKey, std::string streamCode, std::string password,
                                                     platform::Uuid attempt) {
  using services::ConnectionError;
  if (!isCurrentConnectionAttempt(attempt)) co_return;
  // A room still disconnecting is waited for before the next one is made. The handle is copied
  // first, since the field may be changed during the wait.
  if (mainState().roomDisconnectTask) {
    const auto pending = *mainState().roomDisconnectTask;
    auto joined = pending.joined();
    co_await std::move(joined);
    if (!isCurrentConnectionAttempt(attempt)) co_return;
  }

  auto& state = published();
  state.errorMessage.set(std::nullopt);
  // A new try turns "wrong password" back into "password needed". The challenge itself stays,
  // which is what the test for an empty password below relies on.
  if (const auto& challenge = state.roomPasswordChallenge.value();
      challenge && challenge->kind == ConnectionError::Kind::invalidPassword)
    state.roomPasswordChallenge.set(ConnectionError::of(ConnectionError::Kind::passwordRequired));
  state.playbackStats.set(PlayerPlaybackDiagnostics{});
  state.diagnosticReport.set(nullptr);
  state.isPlaying.set(false);
  state.connectionState.set(core::ConnectionState::connecting());
  state.apiConnectionState.set(core::ConnectionState::connecting());
  recordJoinEvent(mainState().benchTraceSink, "connect_started", {});
  outputs().stopOutputTest();

  // Kept in a local as well as in the main state, so a replaced join can disconnect its own client
  // whatever the main state holds by then.
  const auto service = services::ConnectionService::create(*runtime_.mainLoop, apiBaseURL_,
                                                           kJoinServiceReconnectAttempts, runtime_.serviceTransport);
  mainState().connectionService = service;
  // Ends the attempt as well as reporting, so each use is followed by co_return.
  const auto fail = [&](const PlayerJoinFailure& failure) { handleJoinFailure(failure, roomKey, password, attempt); };

  // The room is already known to want a password and none was typed, so the join ends before any
  // request is made.
  if (password.empty() && state.roomPasswordChallenge.value()) {
    fail(PlayerJoinFailure::from(ConnectionError::of(ConnectionError::Kind::passwordRequired)));
    co_return;
  }
  std::optional<services::ConnectionService::RoomPreview> preview;
  {
    auto request = service->fetchRoomPreview(roomKey);
    auto result = co_await std::move(request);
    // A failed preview does not end the join: it stays empty, the room key serves as the name, and
    // admission decides.
    if (result) preview = std::move(*result);
  }
  if (!isCurrentConnectionAttempt(attempt)) co_return;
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
  // Left unset when empty, so the service can tell no password from an empty one.
  if (!password.empty()) arguments.password = password;
  // May be called long after it was set, so it checks the attempt before showing the waiting room.
  arguments.onWaiting = [weakSelf = weak_from_this(), displayName, attempt] {
    const auto self = weakSelf.lock();
    if (self && self->isCurrentConnectionAttempt(attempt)) self->published().waitingForStreamerRoom.set(displayName);
  };
  auto admission = viewerAdmission().admit(arguments);
  auto admitted = co_await std::move(admission);
  if (!admitted) {
    if (!isCurrentConnectionAttempt(attempt)) {
      // A replaced join publishes nothing here, not even its error; it just lets go of its client.
      service->disconnect();
      co_return;
    }
    const auto failure = PlayerJoinFailure::from(admitted.error());
    // Only a refused role earns a second try, as a viewer with this installation's id added and
    // the other arguments unchanged. Any other refusal ends the join.
    if (!failure.isRefusedRole()) {
      fail(failure);
      co_return;
    }
    arguments.role = "viewer";
    arguments.clientInstanceID = persistentInstallID();
    auto repeated = viewerAdmission().admit(arguments);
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
  // Covers both ways of being admitted, the first request and the repeated one.
  if (!isCurrentConnectionAttempt(attempt)) {
    service->disconnect();
    co_return;
  }
  const services::RoomInfo description = std::move(*admitted);
  state.waitingForStreamerRoom.set(std::nullopt);

  // An activity left from before is kept rather than begun twice.
  if (!mainState().mediaSessionActivity)
    mainState().mediaSessionActivity = platform::audio::ProcessActivity::begin(
        {.userInitiated = true, .latencyCritical = true}, std::string(kJoinActivityReason));
  const bool isColourRoom = description.roomType == core::SessionType::colour;
  state.roomType.set(description.roomType);
  applyWatermarkPolicy(description.viewerWatermarkPolicy);
  state.isConferencingAvailable.set(!isColourRoom);
  mainState().cancellables.push_back(service->reconnectionState().statePublisher().subscribe(
      [weakSelf = weak_from_this(), attempt](const core::ConnectionState& value) {
        const auto self = weakSelf.lock();
        // States of an earlier join's client must not overwrite those of the current one.
        if (self && self->mainState().connectionAttemptLifecycle.activeAttemptID == attempt)
          self->published().apiConnectionState.set(value);
      }));

  std::shared_ptr<platform::room::Room> room;
  // An installed room factory comes before a link factory. With neither, or with a link factory
  // that returns nothing, the room stays empty and the join fails below.
  if (runtime_.makeRoom) {
    room = runtime_.makeRoom(description.serverURL, description.token);
  } else if (runtime_.makeRoomLink) {
    if (const auto link = runtime_.makeRoomLink()) room = platform::room::Room::create(*link);
  }
  if (!room) {
    // The header shows the first words: they say what is missing.
    fail(PlayerJoinFailure::from(std::runtime_error(
        "Room service missing: " + description.serverURL +
        " is not a room service this player can join (it joins the development room service qel_room, at "
        "qel-room:// addresses); start qel_room and give the local service its port (--room-port)")));
    co_return;
  }
  // Stored before the connect suspends, so a teardown in the meantime can find the room.
  mainState().room = room;
  const std::string topic(isColourRoom ? kJoinColourControlTopic : kJoinEditorialControlTopic);
  // From here on the generation travels with the attempt: what is started below is told both, so
  // late callbacks of an older pipeline can be recognised.
  const auto generation = startPlaybackPipeline(attempt);

  std::shared_ptr<transport::QUICRelayReceiver> receiver;
  if (!isColourRoom) {
    // An editorial room cannot play without both relay values. Checking them here is what allows
    // the plain dereference where the receiver is started.
    if (!description.relayURL || !description.relaySubscriberToken) {
      fail(PlayerJoinFailure::from(ConnectionError::relayUnavailable(std::nullopt, std::string(kJoinMissingRelayCredentials))));
      co_return;
    }
    receiver = makeJoinRelayReceiver(room, topic, generation, attempt);
  }
  // A stale join after this point also takes down what it made: the room,
  // the service client, the receiver and its description requests.
  const auto releaseStaleJoin = [&] {
    // Cleared only if it is still this join's room; a newer join may have stored its own.
    if (mainState().room == room) mainState().room.reset();
    if (room->connectionState() != platform::room::ConnectionState::disconnected) startRoomDisconnect(room);
    service->disconnect();
    if (receiver) {
      // The request task goes with the receiver, so it is cancelled only while the main state
      // still holds this one. The receiver itself is disconnected either way.
      if (mainState().quicRelayReceiver == receiver) {
        mainState().quicRelayReceiver.reset();
        if (auto& task = mainState().metadataRequestTask) task->cancel();
        mainState().metadataRequestTask.reset();
      }
      receiver->disconnect();
    }
  };

  std::optional<PlayerJoinFailure> roomFailure;
  try {
    // Nothing is subscribed automatically. Only room errors are caught; a cancellation passes on
    // to the catch in connect().
    auto connecting = room->connect(description.serverURL, description.token,
                                    {.autoSubscribe = false, .reconnectAttempts = kJoinRoomReconnectAttempts});
    co_await std::move(connecting);
  } catch (const platform::room::RoomError& error) {
    roomFailure = PlayerJoinFailure::from(error);
  }
  if (roomFailure) {
    // Done here because the receiver is this join's own, and handleJoinFailure does nothing for an
    // attempt already replaced.
    if (receiver) receiver->disconnect();
    fail(*roomFailure);
    co_return;
  }
  if (!isCurrentConnectionAttempt(attempt)) {
    releaseStaleJoin();
    co_return;
  }

  // Comes before conferencing is switched on below, and hands the lost-call handler the attempt it
  // belongs to.
  callAudioGate().configure(room, state.isConferencingEnabled.value(),
                            [weakSelf = weak_from_this(), attempt](const std::shared_ptr<platform::room::Room>& ended) {
                              if (const auto self = weakSelf.lock()) self->handleCallConnectionLost(ended, attempt);
                            });
  if (!isColourRoom) {
    // A plain call: nothing of it is awaited, and the attempt is checked
    // after it all the same, so no receiver starts after a teardown.
    enableConferencingIfAvailable();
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
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), room, topic,
                                          roomType = description.roomType]() -> asio::awaitable<void> {
    try {
      // The join does not wait for the announcement, so a slow or failed one does not delay the
      // receiver. The installed hook is asked with a depth of 8, as no stream has been described
      // yet.
      if (const auto self = weakSelf.lock(); self && self->publishCodecCapabilities) {
        auto publication = self->publishCodecCapabilities(roomType, 8);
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
  // The previous request loop is stopped first, so two do not ask at the same time. A colour room
  // starts none here.
  if (auto& task = mainState().metadataRequestTask) task->cancel();
  mainState().metadataRequestTask.reset();
  if (receiver)
    mainState().metadataRequestTask = receiver->requestStreamMetadataUntilReceived(
        room, topic, std::string(kNativePlayerClientName), kJoinDescriptionRequestDelays);
  mainState().relayPlace = core::RelayLocation::place(description.relayURL);

  // Both a missing and an empty room name fall back to the room key.
  std::string roomName = room->name().value_or(description.roomKey);
  if (roomName.empty()) roomName = description.roomKey;
  if (receiver) {
    // A receiver exists only in editorial rooms, where both relay values were checked above.
    startJoinRelayReceiver(receiver, room, topic, *description.relayURL, *description.relaySubscriberToken, roomName,
                           generation, attempt);
  } else {
    // A colour room passes its relay values on as optionals; they may be missing.
    startJoinColourReceiver(room, topic, description.relayURL, description.relaySubscriberToken, roomName, generation,
                            attempt);
  }

  if (!isColourRoom) {
    conferenceManager().attach(room);
    participantTracker().attach(room);
    chatService().attach(room);
    drawingSyncService().attach(room);
    const auto local = room->localParticipant();
    // The value at the start; the observer below refreshes it when the permissions change.
    state.canPublishEditorialData.set(local && local->permissions().canPublishData);
    // Held weakly by the observer and the mute handler, so neither keeps a finished room alive.
    const std::weak_ptr<platform::room::Room> weakRoom = room;
    auto observer = std::make_shared<JoinLocalParticipantObserver>([weakSelf = weak_from_this(), weakRoom, attempt,
                                                                     loop = runtime_.mainLoop] {
      // The change is handled in a main-loop task of its own, where the published state may be
      // touched, and both handles are tested again there.
      launchIsolatedTask(*loop, [weakSelf, weakRoom, attempt] {
        const auto self = weakSelf.lock();
        const auto changedRoom = weakRoom.lock();
        if (self && changedRoom) self->refreshDataPublishPermission(changedRoom, attempt);
      });
    });
    room->addDelegate(observer);
    // The handler does nothing; its capture is the point. The observer owns the subject whose
    // subscriber holds the observer, a cycle that lasts as long as the subscription kept in
    // cancellables.
    mainState().cancellables.push_back(observer->anchor.subscribe([observer] {}));
    sessionControlService().attach(room);
    sessionReview().configure(room, apiBaseURL_, description.roomID, description.token);
    chatService().configureCommentStore(apiBaseURL_, description.roomID, description.token);
    // Carries room, generation and attempt along, so a request that arrives late can be matched
    // against the current call.
    sessionControlService().onMuteRequest = [weakSelf = weak_from_this(), weakRoom, generation, attempt](
                                                const std::string& requesterIdentity,
                                                const std::string& requesterName) {
      if (const auto self = weakSelf.lock())
        self->handleRemoteMuteRequest(requesterIdentity, requesterName, weakRoom, generation, attempt);
    };
    std::string role;
    // Lowered by hand for ASCII letters, so "Owner" counts as "owner". Without a participant or
    // the attribute the role is empty and the viewer is no admin.
    if (local)
      for (const char c : local->attribute("qel.role").value_or(""))
        role.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    state.isAdmin.set(role == "owner" || role == "admin");
  }

  // A last check after the services were attached: nothing below may announce a connection for a
  // replaced attempt.
  if (!isCurrentConnectionAttempt(attempt)) {
    releaseStaleJoin();
    co_return;
  }
  scheduleCredentialRefresh(service, description, attempt, generation);
  // If the pipeline has moved on since it was started, this join neither reports itself connected
  // nor starts the statistics.
  if (isCurrentPipelineAttempt(generation, attempt)) {
    state.connectionState.set(core::ConnectionState::connected());
    state.isConnectingToStream.set(false);
    startStatsTask(generation, attempt);
  }
}

// Reports the failure, then tears playback down, then clears the attempt. The order matters to
// connect(), which refuses a new join as long as an attempt is set.
void PlayerViewModel::handleJoinFailure(const PlayerJoinFailure& failure, const std::string& roomKey,
                                        const std::string& password, const platform::Uuid& attempt) {
  auto& state = published();
  // An attempt already replaced or ended reports nothing and tears nothing down, so it cannot hurt
  // its successor.
  if (mainState().connectionAttemptLifecycle.activeAttemptID != attempt) return;
  // A password refusal becomes a prompt: the states go back to disconnected and no error message
  // is shown.
  if (failure.isPasswordRefusal()) {
    // Someone may have typed another room meanwhile; then the password field and the prompt are
    // left alone. The field is trimmed because roomKey was trimmed in connect().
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
    // With a password in play the trace gets a fixed text in place of the description; the log
    // line above has the full one.
    recordJoinEvent(mainState().benchTraceSink, "connect_failed",
                    {{"error", password.empty() ? failure.description : std::string("Room connection failed")}});
  }
  tearDownPlayback();
  setActiveConnectionAttempt(std::nullopt);
  state.isConnectingToStream.set(false);
}

}  // namespace qel::app
