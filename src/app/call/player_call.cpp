// The call controls: taking part in the call, the local camera, microphone
// and screen share, and the notices that say why a device did not start.
//
// Every local flag is copied from the conference manager after each wait,
// never from what the user asked for: while a toggle waits, a teardown or
// another toggle may run, and the last completion must show what the call
// really publishes.
#include "app/call/player_call.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/base/player_published_state.hpp"
#include "app/base/player_runtime.hpp"
#include "app/call/player_call_host.hpp"
#include "conference/call/conference_manager.hpp"
#include "conference/call/participant_tracker.hpp"
#include "platform/data/uuid.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/published.hpp"

namespace qel::app {

using conference::ConferenceManager;

namespace {

// What differs between the camera and the microphone toggles.
struct CallDeviceToggle {
  CaptureMediaType mediaType;
  // Pointers to members let one routine serve both devices: localFlag is the player's published
  // state, publishedFlag is what the conference manager reports, and after a wait the second is
  // copied into the first.
  platform::Published<bool> PlayerPublishedState::*localFlag;
  platform::Published<bool> ConferenceManager::*publishedFlag;
  asio::awaitable<void> (ConferenceManager::*enable)();
  asio::awaitable<void> (ConferenceManager::*disable)();
  const char* refusedTitle;
  const char* refusedMessage;
  const char* failedTitle;
};

// Initialised by position, so the entries must stay in the order of the struct's fields; two
// swapped texts would still compile.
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

// The call's owner is held by the caller across every wait.
asio::awaitable<void> toggleCallDevice(PlayerCall& call, PlayerPublishedState& state, ConferenceManager& manager,
                                       conference::ParticipantTracker& tracker, const CallDeviceToggle& device) {
  if (!state.isConferencingEnabled.value()) co_return;

  // The direction comes from the player's own flag, not the manager's. The switch-off path asks
  // for no capture access and catches no room error.
  if ((state.*device.localFlag).value()) {
    auto switchOff = (manager.*device.disable)();
    co_await std::move(switchOff);
    (state.*device.localFlag).set((manager.*device.publishedFlag).value());
    tracker.refresh();
    co_return;
  }

  auto access = call.requestCaptureAccess(device.mediaType);
  if (!co_await std::move(access)) {
    // A refused access ends here with the flag untouched, as nothing was enabled. The last
    // argument marks the notice as one that opens the settings; a device that fails to start
    // passes false instead.
    call.showCallNotice(device.refusedTitle, device.refusedMessage, true);
    co_return;
  }
  // The error's text is copied out because what() belongs to the exception, which ends with its
  // handler. Errors of other types pass through to the caller and skip the flag copy and the
  // refresh below.
  std::optional<std::string> failure;
  try {
    auto switchOn = (manager.*device.enable)();
    co_await std::move(switchOn);
  } catch (const platform::room::RoomError& error) {
    failure = error.what();
  }
  // A failed start still falls through to the copy: if enabling throws and the manager's flag
  // reads false, the local flag is set to false and the tracker is refreshed, just as after a
  // success.
  if (failure) call.showCallNotice(device.failedTitle, std::move(*failure), false);
  (state.*device.localFlag).set((manager.*device.publishedFlag).value());
  tracker.refresh();
}

}  // namespace

PlayerCall::PlayerCall(Links links)
    : host_(links.host),
      runtime_(links.runtime),
      conferenceManager_(links.conferenceManager),
      participantTracker_(links.participantTracker) {}

void PlayerCall::connect(std::weak_ptr<PlayerCall> self) { self_ = std::move(self); }

void PlayerCall::showCallNotice(std::string title, std::string message, bool opensSettings) {
  auto& state = host_.published();
  // The message is copied here and moved only in the next statement; moving it in this one would
  // leave the error line with a moved-from text.
  state.callNotice.set(CallNotice{platform::Uuid::generate(), std::move(title), message, opensSettings});
  state.errorMessage.set(std::move(message));
}

asio::awaitable<void> PlayerCall::leaveCall() {
  // The shared pointer lives in the coroutine's frame and so spans the three waits below, during
  // which the host and the manager are still used.
  const auto self = self_.lock();
  auto& state = host_.published();
  if (!state.isConferencingEnabled.value()) co_return;
  host_.setCallAudioJoined(false);
  // The devices go off one at a time, each wait ending before the next starts, and the detach
  // comes after all three. Until then isConferencingEnabled keeps reading true.
  auto camera = conferenceManager_.disableCamera();
  co_await std::move(camera);
  auto microphone = conferenceManager_.disableMicrophone();
  co_await std::move(microphone);
  auto screen = conferenceManager_.disableScreenShare();
  co_await std::move(screen);
  conferenceManager_.detach();
  state.isCameraOn.set(false);
  state.isMicOn.set(false);
  state.isScreenSharingLocal.set(false);
  state.isConferencingEnabled.set(false);
  participantTracker_.refresh();
}

void PlayerCall::toggleConferencing() {
  auto& state = host_.published();
  if (!state.isConferencingAvailable.value()) return;
  // The new value is worked out once, before the flag is set, so that flag, audio gate and branch
  // agree: off gives true and attaches, on gives false and detaches.
  const bool enabled = !state.isConferencingEnabled.value();
  state.isConferencingEnabled.set(enabled);
  host_.setCallAudioJoined(enabled);
  if (enabled) {
    if (const auto room = host_.sessionRoom()) {
      conferenceManager_.attach(room);
      participantTracker_.refresh();
    }
    return;
  }
  // The detach switches the devices off in the room on its own; the flags
  // show the call is left at once.
  conferenceManager_.detach();
  state.isCameraOn.set(false);
  state.isMicOn.set(false);
  state.isScreenSharingLocal.set(false);
}

asio::awaitable<void> PlayerCall::toggleCamera() {
  // toggleCallDevice receives bare references, so the owner is held here until the wait on it
  // ends.
  const auto self = self_.lock();
  auto toggle = toggleCallDevice(*this, host_.published(), conferenceManager_, participantTracker_, kCallCameraToggle);
  co_await std::move(toggle);
}

asio::awaitable<void> PlayerCall::toggleMicrophone() {
  const auto self = self_.lock();
  auto toggle =
      toggleCallDevice(*this, host_.published(), conferenceManager_, participantTracker_, kCallMicrophoneToggle);
  co_await std::move(toggle);
}

asio::awaitable<void> PlayerCall::toggleScreenShare() {
  const auto self = self_.lock();
  auto& state = host_.published();
  if (!state.isConferencingEnabled.value()) co_return;
  if (state.isScreenSharingLocal.value()) {
    auto switchOff = conferenceManager_.disableScreenShare();
    co_await std::move(switchOff);
  } else {
    try {
      auto switchOn = conferenceManager_.enableScreenShare();
      co_await std::move(switchOn);
    } catch (const platform::room::RoomError&) {
      // A screen share that does not start is not announced.
    }
  }
  // Reached by both branches and after a caught room error, so a share that was refused shows the
  // manager's value, not the intended true.
  state.isScreenSharingLocal.set(conferenceManager_.isScreenSharePublished.value());
  participantTracker_.refresh();
}

asio::awaitable<bool> PlayerCall::requestCaptureAccess(CaptureMediaType type) {
  const auto self = self_.lock();
  // A copy of the shared pointer, so the authorization lives through the prompt's wait even when
  // it was made just below and nothing else holds it.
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

}  // namespace qel::app
