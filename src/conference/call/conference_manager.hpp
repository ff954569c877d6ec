// The local participant's side of the call in a room: whether the call is on
// and whether the local camera, microphone and screen share are published.
//
// attach() turns the call on for a room (held weakly: the view model owns
// the room, and a room that has gone away counts as not attached); detach()
// turns it off and starts a clean-up task that switches the three devices
// off in the room it left. Successive clean-ups form a chain, and a switch-on
// in the same room waits for the latest one, so a device never comes back on
// before the clean-up's switch-offs. Every resumption re-checks that the call
// is still on in the same room before it publishes anything.
//
// Threads: main executor only; the switching operations are coroutines on it
// and suspend while the room works. The owner keeps the manager alive until
// its switching calls have returned (the view model owns it for its life).
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/room/room.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subject.hpp"
#include "platform/runtime/task.hpp"

namespace qel::conference {

class ConferenceManager {
 public:
  // `main`: where the clean-up tasks run; outlives the manager.
  explicit ConferenceManager(platform::RunLoop& main);
  ConferenceManager(const ConferenceManager&) = delete;
  ConferenceManager& operator=(const ConferenceManager&) = delete;

  // Published on the main executor; every write sends objectWillChange first.
  // The view model writes isMicrophonePublished false after a remote mute.
  platform::Published<bool> isEnabled{false};
  platform::Published<bool> isCameraPublished{false};
  platform::Published<bool> isMicrophonePublished{false};
  platform::Published<bool> isScreenSharePublished{false};

  // Sent before any of the four published values changes.
  platform::Subject<void>& objectWillChange() { return objectWillChange_; }

  // Keeps `room` weakly, replacing any earlier one, and publishes isEnabled
  // true; switches nothing on.
  void attach(const std::shared_ptr<platform::room::Room>& room);
  // Publishes isEnabled and the three device flags false, forgets the room
  // and, when a live room was attached, chains a clean-up task for it.
  // Returns at once.
  void detach();

  // Without an attached room, or with the call off: no effect. A room error
  // reaches the caller unchanged (RoomError) and leaves the flag as it was.
  asio::awaitable<void> enableCamera();
  asio::awaitable<void> enableMicrophone();
  asio::awaitable<void> enableScreenShare();
  // Never fail: a room error is dropped and the flag cleared all the same,
  // as long as the same room is still attached.
  asio::awaitable<void> disableCamera();
  asio::awaitable<void> disableMicrophone();
  asio::awaitable<void> disableScreenShare();

  // The latest clean-up task, if a detach ever started one.
  const std::optional<platform::Task<void>>& cleanupTask() const { return cleanupTask_; }

 private:
  asio::awaitable<void> enable(platform::room::TrackSource source, platform::Published<bool>& flag);
  asio::awaitable<void> disable(platform::room::TrackSource source, platform::Published<bool>& flag);

  platform::RunLoop& main_;
  platform::Subject<void> objectWillChange_;
  std::weak_ptr<platform::room::Room> room_;
  std::weak_ptr<platform::room::Room> cleanupRoom_;
  std::optional<platform::Task<void>> cleanupTask_;
  platform::Subscription willChange_[4];
};

}  // namespace qel::conference
