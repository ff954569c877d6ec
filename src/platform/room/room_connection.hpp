// The backend seam: one client's connection to a room service.
//
// A Room owns one RoomConnection, made by its RoomLink, and calls it only on
// the Room's strand (the RunLoop the link was given). The connection
// completes each operation once, and reports what the service sends through
// the event callback, in order; both may be called from any thread (the Room
// moves them onto its strand). Nothing is called back after the connection
// is destroyed.
//
// The Room keeps the rules that hold for every backend (connection state,
// the participant objects, delegate dispatch, a sender it does not know);
// the connection keeps what the service decides (membership, grants,
// delivery, limits, permissions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/room/room_error.hpp"
#include "platform/room/room_event.hpp"
#include "platform/room/room_types.hpp"

namespace qel::platform::room {

using RoomEventSink = std::function<void(RoomEvent)>;

// A data message as a publisher hands it over; the bytes are already copied.
struct OutgoingData {
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  DataPublishOptions options;
};

class RoomConnection {
 public:
  virtual ~RoomConnection() = default;

  virtual void setEventSink(RoomEventSink sink) = 0;

  virtual void connect(const std::string& url, const std::string& token, const ConnectOptions& options,
                       RoomCompletion<RoomSnapshot> done) = 0;
  virtual void disconnect(RoomCompletion<void> done) = 0;

  virtual void publishData(OutgoingData data, RoomCompletion<void> done) = 0;

  // Publishes, unmutes, mutes or unpublishes a track of the local
  // participant; the result is the track as it stands afterwards (absent
  // once unpublished).
  virtual void setTrackEnabled(TrackSource source, bool enabled, RoomCompletion<std::optional<TrackInfo>> done) = 0;

  // Own name and attributes (absent: unchanged); attributes are merged, an
  // empty value removes a key.
  virtual void updateLocalParticipant(std::optional<std::string> name, std::optional<ParticipantAttributes> attributes,
                                      RoomCompletion<void> done) = 0;

  virtual void setSubscribed(const std::string& trackSid, bool subscribed, RoomCompletion<void> done) = 0;
  virtual void setVolume(const std::string& trackSid, double volume) = 0;

  // The largest data payload the service takes.
  virtual std::size_t maximumDataPayloadBytes() const = 0;
};

}  // namespace qel::platform::room
