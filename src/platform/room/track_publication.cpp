/*
 * Holds the state of published tracks behind one mutex per publication, which the base class and
 * its subclasses share. Getters copy values out under that mutex. Video sinks are kept as weak
 * pointers, and three helpers that expect the mutex to be held add, remove and collect them.
 * Subscription and volume changes go on to the Room, reached through a weak pointer, so a
 * publication can outlive its room.
 */
#include "platform/room/track_publication.hpp"

#include <algorithm>

#include "platform/room/room.hpp"
#include "platform/room/room_await.hpp"

namespace qel::platform::room {

std::string TrackPublication::sid() const {
  const std::lock_guard lock(mutex_);
  return info_.sid;
}

std::string TrackPublication::name() const {
  const std::lock_guard lock(mutex_);
  return info_.name;
}

TrackKind TrackPublication::kind() const {
  const std::lock_guard lock(mutex_);
  return info_.kind;
}

TrackSource TrackPublication::source() const {
  const std::lock_guard lock(mutex_);
  return info_.source;
}

bool TrackPublication::isMuted() const {
  const std::lock_guard lock(mutex_);
  return info_.muted;
}

// Copies all fields under one lock. Separate getter calls may straddle a setInfo() and mix old and
// new values.
TrackInfo TrackPublication::info() const {
  const std::lock_guard lock(mutex_);
  return info_;
}

void TrackPublication::setInfo(TrackInfo info) {
  const std::lock_guard lock(mutex_);
  info_ = std::move(info);
}

namespace {

// An expired sink is ignored. Duplicates are found by object address, and expired entries lock to
// null, so they never match.
void addSink(std::vector<std::weak_ptr<VideoFrameSink>>& sinks, const std::weak_ptr<VideoFrameSink>& sink) {
  const auto wanted = sink.lock();
  if (!wanted) return;
  for (const auto& present : sinks) {
    if (present.lock() == wanted) return;
  }
  sinks.push_back(sink);
}

// Also drops expired entries, so a null `sink` merely prunes the list.
void removeSink(std::vector<std::weak_ptr<VideoFrameSink>>& sinks, const VideoFrameSink* sink) {
  std::erase_if(sinks, [sink](const std::weak_ptr<VideoFrameSink>& present) {
    const auto alive = present.lock();
    return !alive || alive.get() == sink;
  });
}

// Live sinks stay registered; only expired entries are erased. The strong references returned keep
// the sinks alive after the caller releases the mutex.
std::vector<std::shared_ptr<VideoFrameSink>> takeLive(std::vector<std::weak_ptr<VideoFrameSink>>& sinks) {
  std::vector<std::shared_ptr<VideoFrameSink>> live;
  std::erase_if(sinks, [&live](const std::weak_ptr<VideoFrameSink>& sink) {
    auto alive = sink.lock();
    if (!alive) return true;
    live.push_back(std::move(alive));
    return false;
  });
  return live;
}

}  // namespace

void LocalTrackPublication::addVideoSink(const std::weak_ptr<VideoFrameSink>& sink) {
  const std::lock_guard lock(mutex_);
  addSink(sinks_, sink);
}

void LocalTrackPublication::removeVideoSink(const VideoFrameSink* sink) {
  const std::lock_guard lock(mutex_);
  removeSink(sinks_, sink);
}

std::vector<std::shared_ptr<VideoFrameSink>> LocalTrackPublication::liveSinks() {
  const std::lock_guard lock(mutex_);
  return takeLive(sinks_);
}

RemoteTrackPublication::RemoteTrackPublication(TrackInfo info, std::weak_ptr<Room> room)
    : TrackPublication(std::move(info)), room_(std::move(room)) {}

bool RemoteTrackPublication::isSubscribed() const {
  const std::lock_guard lock(mutex_);
  return subscribed_;
}

void RemoteTrackPublication::setSubscribed(bool subscribed, RoomCompletion<void> done) {
  auto room = room_.lock();
  if (!room) {
    done(std::unexpected(RoomError(RoomErrorCode::cancelled)));
    return;
  }
  // The lookup by sid yields an owning pointer to this object, which `this` alone cannot give.
  auto self = std::static_pointer_cast<RemoteTrackPublication>(room->remotePublicationBySid(sid(), nullptr));
  // Comparing addresses rejects both a sid the room no longer has (null) and one that now belongs
  // to a newer publication object.
  if (self.get() != this) {
    done(std::unexpected(RoomError(RoomErrorCode::subscribeFailed, "track is no longer published")));
    return;
  }
  room->setSubscribed(std::move(self), subscribed, std::move(done));
}

// The awaitable is lazy: nothing is requested until it is awaited. The lambda holds a bare `this`,
// so the publication must still be alive then.
asio::awaitable<void> RemoteTrackPublication::subscribe() {
  return awaitRoomOperation<void>([this](RoomCompletion<void> done) { setSubscribed(true, std::move(done)); });
}

asio::awaitable<void> RemoteTrackPublication::unsubscribe() {
  return awaitRoomOperation<void>([this](RoomCompletion<void> done) { setSubscribed(false, std::move(done)); });
}

double RemoteTrackPublication::volume() const {
  const std::lock_guard lock(mutex_);
  return volume_;
}

void RemoteTrackPublication::setVolume(double volume) {
  {
    const std::lock_guard lock(mutex_);
    volume_ = volume;
  }
  // Runs after the lock is released, since sid() takes the same mutex. With the room gone, the new
  // volume is still stored and volume() returns it.
  if (auto room = room_.lock()) room->setVolume(sid(), volume);
}

void RemoteTrackPublication::addVideoSink(const std::weak_ptr<VideoFrameSink>& sink) {
  const std::lock_guard lock(mutex_);
  addSink(sinks_, sink);
}

void RemoteTrackPublication::removeVideoSink(const VideoFrameSink* sink) {
  const std::lock_guard lock(mutex_);
  removeSink(sinks_, sink);
}

void RemoteTrackPublication::setSubscribedState(bool subscribed) {
  const std::lock_guard lock(mutex_);
  subscribed_ = subscribed;
}

std::vector<std::shared_ptr<VideoFrameSink>> RemoteTrackPublication::liveSinks() {
  const std::lock_guard lock(mutex_);
  return takeLive(sinks_);
}

}  // namespace qel::platform::room
