/*
 * Silences or restores the volume of a room's remote audio publications and subscribes or
 * unsubscribes remote publications, according to whether the viewer has joined the call.
 * Configuring, joining or leaving, a reconnect and newly published or subscribed tracks all lead
 * to gatePublication, which sets the volume at once and starts a coroutine step for the
 * subscription. Steps of one publication are chained, and each decides from the gate's state when
 * it runs, not when it was queued. One mutex guards the room, the joined flag, the remembered
 * volumes and the pending steps. The public class forwards to a shared core, which the steps hold
 * weakly.
 */
#include "app/call/remote_call_audio_gate.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/base/app_lock_ranks.hpp"
#include "platform/room/room_error.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"

namespace qel::app {

using platform::room::RemoteParticipant;
using platform::room::RemoteTrackPublication;
using platform::room::Room;
using platform::room::RoomError;
using platform::room::TrackKind;

namespace {

constexpr auto kGateSubscriptionRetryDelay = std::chrono::seconds(1);

using GateWeakPublication = std::weak_ptr<RemoteTrackPublication>;

}  // namespace

class RemoteCallAudioGate::Core final : public platform::room::RoomDelegate, public std::enable_shared_from_this<Core> {
 public:
  explicit Core(std::shared_ptr<platform::RunLoop> stepLoop) : stepLoop_(std::move(stepLoop)) {}

  void configure(const std::shared_ptr<Room>& room, bool joined, RoomEnded onRoomEnded) {
    RoomEnded previous;
    {
      const std::lock_guard lock(mutex_);
      room_ = room;
      joined_ = joined;
      previous = std::exchange(onRoomEnded_, std::move(onRoomEnded));
    }
    if (!room) return;
    // The room is stored before the delegate is added, since gatePublication turns away events of
    // a room that is not the stored one. Tracks published earlier are then covered by applyToRoom.
    room->addDelegate(weak_from_this());
    applyToRoom(room);
  }

  void setJoined(bool joined) {
    std::shared_ptr<Room> room;
    {
      const std::lock_guard lock(mutex_);
      joined_ = joined;
      room = room_.lock();
    }
    if (room) applyToRoom(room);
  }

  void detach() {
    std::shared_ptr<Room> room;
    RoomEnded handler;
    {
      const std::lock_guard lock(mutex_);
      room = room_.lock();
      // A step that decides after this finds no gated room, so its decision is to unsubscribe.
      room_.reset();
      joined_ = false;
      handler = std::move(onRoomEnded_);
      onRoomEnded_ = nullptr;
    }
    if (room) room->removeDelegate(this);
  }

  // The steps still running; they end soon after, finding the gate gone.
  std::vector<platform::Task<void>> takeSteps() {
    std::vector<platform::Task<void>> steps;
    const std::lock_guard lock(mutex_);
    for (auto& [publication, step] : pending_) {
      // The handles are copied out before the map is cleared, for the destructor to cancel once
      // the lock is released.
      if (step.task) steps.push_back(*step.task);
    }
    pending_.clear();
    return steps;
  }

  std::size_t pendingStepCount() const {
    const std::lock_guard lock(mutex_);
    return pending_.size();
  }

  std::size_t silencedTrackCount() {
    const std::lock_guard lock(mutex_);
    forgetReleasedTracks();
    return volumesBeforeMute_.size();
  }

  // ---- Room events (the room's strand) ----
  void participantDidPublishTrack(Room& room, const std::shared_ptr<RemoteParticipant>&,
                                  const std::shared_ptr<RemoteTrackPublication>& publication) override {
    // weak_from_this gives null for a room already being destroyed, where shared_from_this would
    // throw; such an event is dropped.
    if (auto alive = room.weak_from_this().lock()) gatePublication(publication, alive);
  }

  void participantDidSubscribeTrack(Room& room, const std::shared_ptr<RemoteParticipant>&,
                                    const std::shared_ptr<RemoteTrackPublication>& publication) override {
    if (auto alive = room.weak_from_this().lock()) gatePublication(publication, alive);
  }

  // The step itself runs on; it finds nothing stored for it when it ends.
  void participantDidUnpublishTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
                                    const std::shared_ptr<RemoteTrackPublication>& publication) override {
    std::optional<PendingStep> removed;
    const std::lock_guard lock(mutex_);
    const auto found = pending_.find(GateWeakPublication(publication));
    if (found == pending_.end()) return;
    removed = std::move(found->second);
    pending_.erase(found);
  }

  void roomDidReconnect(Room& room) override {
    std::shared_ptr<Room> gated;
    {
      const std::lock_guard lock(mutex_);
      gated = room_.lock();
    }
    if (gated.get() == &room) applyToRoom(gated);
  }

  void roomDidDisconnect(Room& room, const std::optional<platform::room::RoomError>&) override {
    RoomEnded handler;
    {
      const std::lock_guard lock(mutex_);
      const auto gated = room_.lock();
      if (!gated || gated.get() != &room) return;
      // Copied, not moved, so the handler stays set for a later disconnect. It is called with the
      // lock released and may therefore call back into the gate.
      handler = onRoomEnded_;
    }
    if (handler) handler(room.shared_from_this());
  }

 private:
  struct PendingStep {
    // Zero marks an empty slot: real ids come from ++lastStepId_ and start at 1.
    std::uint64_t id = 0;
    std::optional<platform::Task<void>> task;
  };

  void applyToRoom(const std::shared_ptr<Room>& room) {
    for (const auto& participant : room->remoteParticipants()) {
      for (const auto& publication : participant->remotePublications()) gatePublication(publication, room);
    }
  }

  void gatePublication(const std::shared_ptr<RemoteTrackPublication>& publication, const std::shared_ptr<Room>& room) {
    if (!publication || !room) return;
    // Declared before the lock guard and so destroyed after it: the old step's handle is let go
    // with the mutex free.
    std::optional<PendingStep> replaced;
    const std::lock_guard lock(mutex_);
    if (room_.lock() != room) return;
    // In this room layer a remote publication carries its track's volume
    // itself, subscribed or not, so every audio publication is gated.
    if (publication->kind() == TrackKind::audio) applyVolumeGate(publication);

    // Creates an empty slot when the publication has none. If a step is there, its task is passed
    // to the new one, which waits for it, so the changes to one publication do not overlap.
    auto& slot = pending_[GateWeakPublication(publication)];
    std::optional<platform::Task<void>> previous;
    if (slot.task) previous = slot.task;
    const std::uint64_t id = ++lastStepId_;
    auto step = [previous = std::move(previous), gate = weak_from_this(),
                 weakPublication = GateWeakPublication(publication), weakRoom = std::weak_ptr<Room>(room), id,
                 loop = stepLoop_.get()]() -> asio::awaitable<void> {
      // The lambda is a plain function that returns the coroutine, and subscriptionStep takes all
      // but the loop by value; the coroutine's frame thus owns its copies and does not depend on
      // the lambda's captures.
      return subscriptionStep(previous, gate, weakPublication, weakRoom, id, *loop);
    };
    auto task = platform::spawn(*stepLoop_, std::move(step));
    if (slot.id != 0) replaced = std::move(slot);
    slot = PendingStep{id, std::move(task)};
  }

  // Under the lock.
  void applyVolumeGate(const std::shared_ptr<RemoteTrackPublication>& track) {
    forgetReleasedTracks();
    const GateWeakPublication key(track);
    const auto found = volumesBeforeMute_.find(key);
    if (joined_) {
      if (found == volumesBeforeMute_.end()) return;
      track->setVolume(found->second);
      volumesBeforeMute_.erase(found);
      return;
    }
    // Only the first silencing records the volume: a track at 0.8 is stored as 0.8 and set to 0;
    // gated again while silent it keeps 0.8 instead of storing 0, and joining restores 0.8 and
    // erases the entry.
    if (found == volumesBeforeMute_.end()) volumesBeforeMute_.emplace(key, track->volume());
    track->setVolume(0);
  }

  // Under the lock.
  void forgetReleasedTracks() {
    std::erase_if(volumesBeforeMute_, [](const auto& entry) { return entry.first.expired(); });
  }

  // Under the lock: video whenever the room is the gated one, audio only
  // while joined, nothing once the gate has moved on or been detached.
  bool wantsSubscription(const Room& room, const RemoteTrackPublication& publication) const {
    const auto gated = room_.lock();
    return gated.get() == &room && (publication.kind() != TrackKind::audio || joined_);
  }

  // The id tells whether the slot still belongs to the step that ended. If step 5 was replaced by
  // step 6, the end of step 5 finds id 6 and leaves the slot alone.
  void stepEnded(const GateWeakPublication& publication, std::uint64_t id) {
    std::optional<PendingStep> ended;
    const std::lock_guard lock(mutex_);
    const auto found = pending_.find(publication);
    if (found == pending_.end() || found->second.id != id) return;
    ended = std::move(found->second);
    pending_.erase(found);
  }

  // One decision and change, a second one after 1 s when the room refused
  // the first. Waits for the publication's previous step first.
  static asio::awaitable<void> subscriptionStep(std::optional<platform::Task<void>> previous,
                                                std::weak_ptr<Core> weakGate, GateWeakPublication weakPublication,
                                                std::weak_ptr<Room> weakRoom, std::uint64_t id,
                                                platform::RunLoop& loop) {
    try {
      // The step may have been started inline, under the gate's lock: let
      // the starter return before anything here takes the lock.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (previous) {
        auto waitForPrevious = previous->joined();
        co_await std::move(waitForPrevious);
      }
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
          try {
            auto pause = platform::sleepFor(loop, kGateSubscriptionRetryDelay);
            co_await std::move(pause);
          } catch (const std::system_error&) {
            // An interrupted wait counts as done.
          }
        }
        auto publication = weakPublication.lock();
        bool subscribe = false;
        {
          // The gate, the room and the lock are held for the decision only and let go before the
          // change is awaited; the publication stays held through the change.
          const auto gate = weakGate.lock();
          const auto room = weakRoom.lock();
          if (!gate || !publication || !room) break;
          const std::lock_guard lock(gate->mutex_);
          subscribe = gate->wantsSubscription(*room, *publication);
        }
        try {
          // The joined flag may flip while this waits. setJoined then queues another step behind
          // this one, which decides afresh, so the later wish is applied last.
          auto change = subscribe ? publication->subscribe() : publication->unsubscribe();
          co_await std::move(change);
          break;
        } catch (const RoomError&) {
          // Refused: one more try with a fresh decision, then dropped.
        }
      }
    } catch (const std::system_error&) {
      // Cancelled with the gate.
    }
    // Reached after a success, two refusals, a vanished publication or room, or a cancellation, so
    // the step's own slot is cleared in each case.
    if (const auto gate = weakGate.lock()) gate->stepEnded(weakPublication, id);
  }

  const std::shared_ptr<platform::RunLoop> stepLoop_;
  mutable platform::OrderedMutex mutex_{lock_rank::kRemoteCallAudioGate, "remote call audio gate"};
  // Guarded by mutex_.
  bool joined_ = false;
  std::weak_ptr<Room> room_;
  RoomEnded onRoomEnded_;
  // Ordered by owner rather than by address, so a key keeps its place after its publication has
  // expired and can still be found and erased.
  std::map<GateWeakPublication, PendingStep, std::owner_less<GateWeakPublication>> pending_;
  std::map<GateWeakPublication, double, std::owner_less<GateWeakPublication>> volumesBeforeMute_;
  std::uint64_t lastStepId_ = 0;
};

RemoteCallAudioGate::RemoteCallAudioGate(std::shared_ptr<platform::RunLoop> stepLoop)
    : core_(std::make_shared<Core>(std::move(stepLoop))) {}

RemoteCallAudioGate::~RemoteCallAudioGate() {
  // takeSteps has released the lock before the first cancel, so a step that ends at once can take
  // it in stepEnded.
  for (const auto& step : core_->takeSteps()) step.cancel();
}

void RemoteCallAudioGate::configure(const std::shared_ptr<Room>& room, bool joined, RoomEnded onRoomEnded) {
  core_->configure(room, joined, std::move(onRoomEnded));
}

void RemoteCallAudioGate::setJoined(bool joined) { core_->setJoined(joined); }

void RemoteCallAudioGate::detach() { core_->detach(); }

// The core itself is handed out, so a holder of this pointer keeps it alive after the gate is
// destroyed.
std::shared_ptr<platform::room::RoomDelegate> RemoteCallAudioGate::roomDelegate() const { return core_; }

std::size_t RemoteCallAudioGate::pendingStepCount() const { return core_->pendingStepCount(); }

std::size_t RemoteCallAudioGate::silencedTrackCount() const { return core_->silencedTrackCount(); }

}  // namespace qel::app
