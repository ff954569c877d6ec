// What a backend tells a Room: plain values, in the order the service sent
// them. The Room turns them into the state of its participants and
// publications and into delegate calls; a backend never touches those
// objects itself, so every backend (the in-process loopback, a socket to a
// local room server, a real room service) speaks only these values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/room/room_error.hpp"
#include "platform/room/room_types.hpp"

namespace qel::platform::room {

// The room as the service describes it when a connect or a resume succeeds.
struct RoomSnapshot {
  std::optional<std::string> name;
  std::optional<std::string> sid;  // "RM_" and a number
  std::optional<std::string> metadata;
  ParticipantInfo local;
  std::vector<ParticipantInfo> remotes;  // in the order they joined
};

namespace event {

struct ParticipantJoined {
  ParticipantInfo participant;
};
struct ParticipantLeft {
  std::string sid;
};
// Name, attributes or permissions of a participant, or the local
// participant's sid arriving late. `local` marks this client's own.
struct ParticipantUpdated {
  ParticipantInfo participant;
  bool local = false;
};
struct TrackPublished {
  std::string participantSid;
  TrackInfo track;
};
struct TrackUnpublished {
  std::string participantSid;
  std::string trackSid;
};
struct TrackMuted {
  std::string participantSid;
  std::string trackSid;
  bool muted = false;
};
// `senderSid` absent: the service itself sent it. A sender the room does not
// know is not the service: the Room drops such a message.
struct DataReceived {
  std::optional<std::string> senderSid;
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  std::string topic;
};
struct RoomMetadataChanged {
  std::optional<std::string> metadata;
};
struct Speaker {
  std::string sid;
  float audioLevel = 0;
};
struct ActiveSpeakersChanged {
  std::vector<Speaker> speakers;  // loudest first; everyone else is silent
};
struct ConnectionQualityChanged {
  std::string participantSid;
  ConnectionQuality quality = ConnectionQuality::unknown;
};
struct VideoFrameReceived {
  std::string trackSid;
  std::shared_ptr<PixelBuffer> frame;
};
struct Reconnecting {};
struct Reconnected {
  RoomSnapshot room;
};
struct Disconnected {
  std::optional<RoomError> error;  // absent for a disconnect this client asked for
};

}  // namespace event

using RoomEvent =
    std::variant<event::ParticipantJoined, event::ParticipantLeft, event::ParticipantUpdated, event::TrackPublished,
                 event::TrackUnpublished, event::TrackMuted, event::DataReceived, event::RoomMetadataChanged,
                 event::ActiveSpeakersChanged, event::ConnectionQualityChanged, event::VideoFrameReceived,
                 event::Reconnecting, event::Reconnected, event::Disconnected>;

}  // namespace qel::platform::room
