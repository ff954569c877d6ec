// The view model's video call controls: taking part in the call, the local
// camera, microphone and screen share, the notices that say why a device did
// not start, and the lookup of participants' video tracks.
//
// Every local flag is copied from the conference manager after each wait,
// never from what the user asked for: while a toggle waits, a teardown or
// another toggle may run, and the last completion must show what the call
// really publishes.
#include <string>
#include <utility>

#include "app/player_view_model_internal.hpp"
#include "conference/call/conference_manager.hpp"
#include "conference/call/participant_tracker.hpp"
#include "platform/data/uuid.hpp"
#include "platform/room/room.hpp"

namespace qel::app {

using conference::ConferenceManager;
using platform::room::Room;
using platform::room::TrackKind;
using platform::room::TrackPublication;
using platform::room::TrackSource;

namespace {

// What differs between the camera and the microphone toggles.
struct CallDeviceToggle {
  CaptureMediaType mediaType;
  platform::Published<bool> PlayerPublishedState::*localFlag;
  platform::Published<bool> ConferenceManager::*publishedFlag;
  asio::awaitable<void> (ConferenceManager::*enable)();
  asio::awaitable<void> (ConferenceManager::*disable)();
  const char* refusedTitle;
  const char* refusedMessage;
  const char* failedTitle;
};

constexpr CallDeviceToggle kCallCameraToggle{
    CaptureMediaType::video,
    &PlayerPublishedState::isCameraOn,
    &ConferenceManager::isCameraPublished,
    &ConferenceManager::enableCamera,
    &ConferenceManager::disableCamera,
    "Camera access is off",
    "Allow QEL Player to use the camera in Settings to share your camera in the call.",
    "Camera did not start",
};

constexpr CallDeviceToggle kCallMicrophoneToggle{
    CaptureMediaType::audio,
    &PlayerPublishedState::isMicOn,
    &ConferenceManager::isMicrophonePublished,
    &ConferenceManager::enableMicrophone,
    &ConferenceManager::disableMicrophone,
    "Microphone access is off",
    "Allow QEL Player to use the microphone in Settings to talk in the call.",
    "Microphone did not start",
};

asio::awaitable<void> toggleCallDevice(PlayerViewModel& model, const CallDeviceToggle& device) {
  auto& state = model.published();
  auto& manager = model.conferenceManager();
  if (!state.isConferencingEnabled.value()) co_return;

  if ((state.*device.localFlag).value()) {
    auto switchOff = (manager.*device.disable)();
    co_await std::move(switchOff);
    (state.*device.localFlag).set((manager.*device.publishedFlag).value());
    model.participantTracker().refresh();
    co_return;
  }

  auto access = model.requestCaptureAccess(device.mediaType);
  if (!co_await std::move(access)) {
    model.showCallNotice(device.refusedTitle, device.refusedMessage, true);
    co_return;
  }
  std::optional<std::string> failure;
  try {
    auto switchOn = (manager.*device.enable)();
    co_await std::move(switchOn);
  } catch (const platform::room::RoomError& error) {
    failure = error.what();
  }
  if (failure) model.showCallNotice(device.failedTitle, std::move(*failure), false);
  (state.*device.localFlag).set((manager.*device.publishedFlag).value());
  model.participantTracker().refresh();
}

// The participant's video track of `source`: for the local participant its
// first video publication of that source, for a remote one (matched by
// identity, else sid, else the empty text) its first subscribed one.
std::shared_ptr<TrackPublication> callVideoTrack(const std::shared_ptr<Room>& room,
                                                 const conference::TrackedParticipant& participant,
                                                 TrackSource source) {
  if (!room) return nullptr;
  if (participant.isLocal) {
    const auto local = room->localParticipant();
    if (!local) return nullptr;
    for (const auto& publication : local->trackPublications()) {
      if (publication->kind() == TrackKind::video && publication->source() == source) return publication;
    }
    return nullptr;
  }
  for (const auto& remote : room->remoteParticipants()) {
    const auto identity = remote->identity();
    const auto sid = remote->sid();
    const std::string key = identity ? *identity : sid ? *sid : std::string();
    if (key != participant.id) continue;
    for (const auto& publication : remote->remotePublications()) {
      if (publication->kind() == TrackKind::video && publication->source() == source && publication->isSubscribed())
        return publication;
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

void PlayerViewModel::showCallNotice(std::string title, std::string message, bool opensSettings) {
  auto& state = published();
  state.callNotice.set(CallNotice{platform::Uuid::generate(), std::move(title), message, opensSettings});
  state.errorMessage.set(std::move(message));
}

asio::awaitable<void> PlayerViewModel::leaveCall() {
  const auto self = shared_from_this();
  auto& state = published();
  if (!state.isConferencingEnabled.value()) co_return;
  callAudioGate_->setJoined(false);
  auto camera = conferenceManager_->disableCamera();
  co_await std::move(camera);
  auto microphone = conferenceManager_->disableMicrophone();
  co_await std::move(microphone);
  auto screen = conferenceManager_->disableScreenShare();
  co_await std::move(screen);
  conferenceManager_->detach();
  state.isCameraOn.set(false);
  state.isMicOn.set(false);
  state.isScreenSharingLocal.set(false);
  state.isConferencingEnabled.set(false);
  participantTracker_->refresh();
}

void PlayerViewModel::toggleConferencing() {
  auto& state = published();
  if (!state.isConferencingAvailable.value()) return;
  const bool enabled = !state.isConferencingEnabled.value();
  state.isConferencingEnabled.set(enabled);
  callAudioGate_->setJoined(enabled);
  if (enabled) {
    if (const auto room = session().state().room) {
      conferenceManager_->attach(room);
      participantTracker_->refresh();
    }
    return;
  }
  // The detach switches the devices off in the room on its own; the flags
  // show the call is left at once.
  conferenceManager_->detach();
  state.isCameraOn.set(false);
  state.isMicOn.set(false);
  state.isScreenSharingLocal.set(false);
}

asio::awaitable<void> PlayerViewModel::toggleCamera() {
  const auto self = shared_from_this();
  auto toggle = toggleCallDevice(*this, kCallCameraToggle);
  co_await std::move(toggle);
}

asio::awaitable<void> PlayerViewModel::toggleMicrophone() {
  const auto self = shared_from_this();
  auto toggle = toggleCallDevice(*this, kCallMicrophoneToggle);
  co_await std::move(toggle);
}

asio::awaitable<void> PlayerViewModel::toggleScreenShare() {
  const auto self = shared_from_this();
  auto& state = published();
  if (!state.isConferencingEnabled.value()) co_return;
  if (state.isScreenSharingLocal.value()) {
    auto switchOff = conferenceManager_->disableScreenShare();
    co_await std::move(switchOff);
  } else {
    try {
      auto switchOn = conferenceManager_->enableScreenShare();
      co_await std::move(switchOn);
    } catch (const platform::room::RoomError&) {
      // A screen share that does not start is not announced.
    }
  }
  state.isScreenSharingLocal.set(conferenceManager_->isScreenSharePublished.value());
  participantTracker_->refresh();
}

asio::awaitable<bool> PlayerViewModel::requestCaptureAccess(CaptureMediaType type) {
  const auto self = shared_from_this();
  std::shared_ptr<CaptureAuthorization> authorization = runtime_.captureAuthorization;
  if (!authorization) authorization = std::make_shared<SystemCaptureAuthorization>();
  switch (authorization->status(type)) {
    case CaptureAuthorizationStatus::authorized: co_return true;
    case CaptureAuthorizationStatus::notDetermined: {
      auto prompt = authorization->requestAccess(type);
      co_return co_await std::move(prompt);
    }
    case CaptureAuthorizationStatus::denied:
    case CaptureAuthorizationStatus::restricted: break;
  }
  co_return false;
}

std::shared_ptr<TrackPublication> PlayerViewModel::cameraTrack(
    const conference::TrackedParticipant& participant) const {
  return callVideoTrack(session().state().room, participant, TrackSource::camera);
}

std::shared_ptr<TrackPublication> PlayerViewModel::screenShareTrack(
    const conference::TrackedParticipant& participant) const {
  return callVideoTrack(session().state().room, participant, TrackSource::screenShare);
}

}  // namespace qel::app
