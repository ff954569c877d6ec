// Participants of a room: live objects the Room keeps up to date. A
// participant keeps its address for as long as it stays in the room; one
// that leaves and joins again (or rejoins with a new sid) is a new object.
// The local participant is the same object for the whole life of its Room.
//
// Trust: attributes such as "qel.role" may come from the service or, when
// permissions().canUpdateMetadata holds, from the participant itself. Code
// that grants a role from an attribute checks both.
//
// Threads: getters are safe from any thread; operations hand their work to
// the room's strand and complete there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/room/room_error.hpp"
#include "platform/room/room_types.hpp"
#include "platform/room/track_publication.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::platform::room {

class Room;

class Participant {
 public:
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;
  virtual ~Participant() = default;

  std::optional<std::string> sid() const;
  std::optional<std::string> identity() const;
  std::optional<std::string> name() const;
  ParticipantAttributes attributes() const;
  std::optional<std::string> attribute(const std::string& key) const;
  ParticipantPermissions permissions() const;
  std::chrono::system_clock::time_point joinedAt() const;
  bool isSpeaking() const;
  float audioLevel() const;
  ConnectionQuality connectionQuality() const;

  // Published tracks, in the order they were published.
  std::vector<std::shared_ptr<TrackPublication>> trackPublications() const;
  std::shared_ptr<TrackPublication> trackPublication(TrackSource source) const;

  virtual bool isLocal() const = 0;

 protected:
  friend class Room;
  Participant(ParticipantInfo info, std::weak_ptr<Room> room);

  ParticipantInfo info() const;
  void setInfo(const ParticipantInfo& info);
  void setSpeaking(float audioLevel);
  void setConnectionQuality(ConnectionQuality quality);
  void addPublication(std::shared_ptr<TrackPublication> publication);
  std::shared_ptr<TrackPublication> removePublication(const std::string& trackSid);
  std::shared_ptr<TrackPublication> publicationBySid(const std::string& trackSid) const;

  const std::weak_ptr<Room> room_;
  mutable OrderedMutex mutex_{910, "room participant"};

 private:
  // Guarded by mutex_. info_.tracks is not kept: the publications are.
  ParticipantInfo info_;
  float audioLevel_ = 0;
  ConnectionQuality quality_ = ConnectionQuality::unknown;
  std::vector<std::shared_ptr<TrackPublication>> publications_;
};

class RemoteParticipant final : public Participant {
 public:
  RemoteParticipant(ParticipantInfo info, std::weak_ptr<Room> room) : Participant(std::move(info), std::move(room)) {}
  bool isLocal() const override { return false; }

  std::vector<std::shared_ptr<RemoteTrackPublication>> remotePublications() const;
};

class LocalParticipant final : public Participant {
 public:
  LocalParticipant(ParticipantInfo info, std::weak_ptr<Room> room) : Participant(std::move(info), std::move(room)) {}
  bool isLocal() const override { return true; }

  // Sends a data message; completes once the room has taken it. Errors:
  // notConnected, payloadTooLarge, invalidText, notPermitted, publishFailed.
  // The bytes are copied before this returns.
  void publishData(std::span<const std::uint8_t> payload, DataPublishOptions options, RoomCompletion<void> done);
  asio::awaitable<void> publishData(std::span<const std::uint8_t> payload, DataPublishOptions options);

  // The switches give the publication as it stands afterwards (null once the
  // track is unpublished). Camera and microphone are muted when switched
  // off, the screen share is unpublished. Errors: notConnected,
  // notPermitted, switchFailed.
  using SwitchCompletion = RoomCompletion<std::shared_ptr<LocalTrackPublication>>;
  void setCameraEnabled(bool enabled, SwitchCompletion done);
  void setMicrophoneEnabled(bool enabled, SwitchCompletion done);
  void setScreenShareEnabled(bool enabled, SwitchCompletion done);
  void setSourceEnabled(TrackSource source, bool enabled, SwitchCompletion done);
  asio::awaitable<std::shared_ptr<LocalTrackPublication>> setSourceEnabled(TrackSource source, bool enabled);

  // Own name and attributes; needs canUpdateMetadata. Attributes are merged
  // into the present ones; an empty value removes its key.
  void setName(std::string name, RoomCompletion<void> done);
  void setAttributes(ParticipantAttributes attributes, RoomCompletion<void> done);
  asio::awaitable<void> setName(std::string name);
  asio::awaitable<void> setAttributes(ParticipantAttributes attributes);
};

}  // namespace qel::platform::room
