// The values a room is made of: connection states, participants' rights and
// facts, track facts, and the options of a connect and of a data message.
//
// These are plain values, copied freely between threads; the live objects
// that carry them are Room, Participant and TrackPublication.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform::room {

// The raw values are the ones the room service reports and the ones logs and
// diagnostics show.
enum class ConnectionState : int {
  disconnected = 0,
  connecting = 1,
  reconnecting = 2,
  connected = 3,
  disconnecting = 4,
};

std::string_view connectionStateName(ConnectionState state);

enum class ConnectionQuality : std::uint8_t { unknown, lost, poor, good, excellent };

enum class TrackKind : std::uint8_t { audio, video };

enum class TrackSource : std::uint8_t { camera, microphone, screenShare };

TrackKind trackKindOf(TrackSource source);
std::string_view trackSourceName(TrackSource source);

// What the service allows a participant. Roles such as "qel.role" are
// attributes; whether an attribute can be trusted depends on
// canUpdateMetadata: a participant without it cannot have set its own.
struct ParticipantPermissions {
  bool canPublish = true;          // camera, microphone, screen share
  bool canPublishData = true;      // data messages
  bool canSubscribe = true;        // receive others' tracks
  bool canUpdateMetadata = false;  // change own name and attributes

  bool operator==(const ParticipantPermissions&) const = default;
};

using ParticipantAttributes = std::map<std::string, std::string>;

struct TrackInfo {
  std::string sid;  // "TR_" and a number
  std::string name;
  TrackKind kind = TrackKind::video;
  TrackSource source = TrackSource::camera;
  bool muted = false;

  bool operator==(const TrackInfo&) const = default;
};

struct ParticipantInfo {
  std::optional<std::string> sid;  // "PA_" and a number; absent until assigned
  std::optional<std::string> identity;
  std::optional<std::string> name;
  ParticipantAttributes attributes;
  ParticipantPermissions permissions;
  std::chrono::system_clock::time_point joinedAt{};
  std::vector<TrackInfo> tracks;

  bool operator==(const ParticipantInfo&) const = default;
};

struct ConnectOptions {
  bool autoSubscribe = true;
  int reconnectAttempts = 3;
};

// A data message: to every other participant when `destinationIdentities` is
// empty, else to those of them present (an absent identity is no error).
struct DataPublishOptions {
  std::string topic;
  bool reliable = true;
  std::vector<std::string> destinationIdentities;
};

// The largest payload a data message may carry unless a backend says less.
inline constexpr std::size_t kDefaultMaximumDataPayloadBytes = 16384;

}  // namespace qel::platform::room
