/*
 * Switches the local devices of a room on and off and mirrors the outcome in published flags. The
 * public operations funnel into enable and disable, which lock the weakly held room, wait for the
 * switch and then test the room again, because a detach or a new attach may run during any
 * suspension. Detach clears the flags at once and leaves the real switch-offs to a spawned task,
 * which enable waits for when it concerns the same room.
 */
#include "conference/call/conference_manager.hpp"

#include <exception>
#include <utility>

#include "platform/room/room_error.hpp"

namespace qel::conference {

using platform::room::Room;
using platform::room::TrackSource;

namespace {

// A switch whose failure does not matter to the caller: the clean-up and the
// switch-offs drop the room's error and go on.
asio::awaitable<void> switchOffIgnoringFailure(const std::shared_ptr<Room>& room, TrackSource source) {
  const auto local = room->localParticipant();
  if (!local) co_return;
  try {
    auto operation = local->setSourceEnabled(source, false);
    co_await std::move(operation);
  } catch (const platform::room::RoomError&) {}
}

}  // namespace

ConferenceManager::ConferenceManager(platform::RunLoop& main) : main_(main) {
  platform::Published<bool>* flags[] = {&isEnabled, &isCameraPublished, &isMicrophonePublished,
                                        &isScreenSharePublished};
  // The subscriptions are kept in willChange_, whose length has to match this list when a flag is
  // added.
  for (std::size_t i = 0; i < 4; ++i) {
    willChange_[i] = flags[i]->subscribeWillChange([this] { objectWillChange_.send(); });
  }
}

void ConferenceManager::attach(const std::shared_ptr<Room>& room) {
  // Set before isEnabled, so that code reacting to the flag already finds the room.
  room_ = room;
  isEnabled.set(true);
}

void ConferenceManager::detach() {
  // Locked before room_ is reset below; afterwards the clean-up would have no way to reach the
  // room.
  const auto room = room_.lock();
  isEnabled.set(false);
  room_.reset();
  isCameraPublished.set(false);
  isMicrophonePublished.set(false);
  isScreenSharePublished.set(false);
  if (!room) return;

  // The task holds the room strongly until its switch-offs are done, and
  // waits for the previous clean-up so successive detaches never overlap.
  cleanupRoom_ = room;
  auto predecessor = std::move(cleanupTask_);
  // The captures live in the closure and not in the coroutine's frame, so the closure itself is
  // moved into spawn instead of being called here, where it would end with detach.
  auto cleanup = [room, predecessor = std::move(predecessor)]() -> asio::awaitable<void> {
    if (predecessor) co_await predecessor->joined();
    co_await switchOffIgnoringFailure(room, TrackSource::camera);
    co_await switchOffIgnoringFailure(room, TrackSource::microphone);
    co_await switchOffIgnoringFailure(room, TrackSource::screenShare);
  };
  cleanupTask_ = platform::spawn(main_, std::move(cleanup));
}

asio::awaitable<void> ConferenceManager::enable(TrackSource source, platform::Published<bool>& flag) {
  const auto room = room_.lock();
  if (!room || !isEnabled.value()) co_return;
  if (cleanupTask_ && cleanupRoom_.lock() == room) {
    // A copy of the task handle, because a detach during the wait replaces cleanupTask_.
    const auto cleanup = *cleanupTask_;
    co_await cleanup.joined();
  }
  // The wait may have let a detach or an attach to another room through, so both conditions are
  // tested again before the device is touched.
  if (!isEnabled.value() || room_.lock() != room) co_return;
  const auto local = room->localParticipant();
  if (!local) co_return;
  auto operation = local->setSourceEnabled(source, true);
  co_await std::move(operation);  // a RoomError goes to the caller
  // If the call ended or moved to another room while the device was switching on, the flag stays
  // as detach left it.
  if (isEnabled.value() && room_.lock() == room) flag.set(true);
}

asio::awaitable<void> ConferenceManager::disable(TrackSource source, platform::Published<bool>& flag) {
  const auto room = room_.lock();
  if (!room) co_return;
  co_await switchOffIgnoringFailure(room, source);
  // Without this test, a switch-off finishing late for an earlier room would clear the flag of the
  // room attached since.
  if (room_.lock() == room) flag.set(false);
}

// The flag goes by reference into a coroutine that can suspend, which is why the manager has to
// outlive the call.
asio::awaitable<void> ConferenceManager::enableCamera() { return enable(TrackSource::camera, isCameraPublished); }
asio::awaitable<void> ConferenceManager::enableMicrophone() {
  return enable(TrackSource::microphone, isMicrophonePublished);
}
asio::awaitable<void> ConferenceManager::enableScreenShare() {
  return enable(TrackSource::screenShare, isScreenSharePublished);
}
asio::awaitable<void> ConferenceManager::disableCamera() { return disable(TrackSource::camera, isCameraPublished); }
asio::awaitable<void> ConferenceManager::disableMicrophone() {
  return disable(TrackSource::microphone, isMicrophonePublished);
}
asio::awaitable<void> ConferenceManager::disableScreenShare() {
  return disable(TrackSource::screenShare, isScreenSharePublished);
}

}  // namespace qel::conference
