// A published track of a participant: live objects the Room keeps up to date.
// A publication keeps its address while its participant keeps it published;
// publishing again gives a new object.
//
// Threads: getters are safe from any thread; setters hand their work to the
// room's strand and complete there.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/room/room_error.hpp"
#include "platform/room/room_types.hpp"
#include "platform/room/video_frame_sink.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::platform::room {

class Room;

class TrackPublication {
 public:
  explicit TrackPublication(TrackInfo info) : info_(std::move(info)) {}
  TrackPublication(const TrackPublication&) = delete;
  TrackPublication& operator=(const TrackPublication&) = delete;
  virtual ~TrackPublication() = default;

  std::string sid() const;
  std::string name() const;
  TrackKind kind() const;
  TrackSource source() const;
  bool isMuted() const;
  TrackInfo info() const;

 protected:
  friend class Room;
  void setInfo(TrackInfo info);

  mutable OrderedMutex mutex_{920, "room track publication"};

 private:
  TrackInfo info_;  // guarded by mutex_
};

class LocalTrackPublication final : public TrackPublication {
 public:
  using TrackPublication::TrackPublication;

  // The local preview of a camera or screen track: sinks are held weakly;
  // adding one twice is a no-op.
  void addVideoSink(const std::weak_ptr<VideoFrameSink>& sink);
  void removeVideoSink(const VideoFrameSink* sink);

 private:
  friend class Room;
  std::vector<std::shared_ptr<VideoFrameSink>> liveSinks();

  std::vector<std::weak_ptr<VideoFrameSink>> sinks_;  // guarded by mutex_
};

class RemoteTrackPublication final : public TrackPublication {
 public:
  RemoteTrackPublication(TrackInfo info, std::weak_ptr<Room> room);

  bool isSubscribed() const;

  // Subscription changes may fail (no right to subscribe, the track went).
  void setSubscribed(bool subscribed, RoomCompletion<void> done);
  asio::awaitable<void> subscribe();
  asio::awaitable<void> unsubscribe();

  // Audio: 0 is silent, 1 as sent.
  double volume() const;
  void setVolume(double volume);

  // Video: sinks are held weakly; adding one twice is a no-op.
  void addVideoSink(const std::weak_ptr<VideoFrameSink>& sink);
  void removeVideoSink(const VideoFrameSink* sink);

 private:
  friend class Room;
  void setSubscribedState(bool subscribed);
  std::vector<std::shared_ptr<VideoFrameSink>> liveSinks();

  const std::weak_ptr<Room> room_;
  // Guarded by mutex_.
  bool subscribed_ = false;
  double volume_ = 1.0;
  std::vector<std::weak_ptr<VideoFrameSink>> sinks_;
};

}  // namespace qel::platform::room
