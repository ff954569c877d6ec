// An in-process room service for tests and local runs: the rules of rooms
// (grants, membership, delivery, permissions, limits) and fault hooks,
// without any transport. Clients reach it through a LoopbackRoomLink (in the
// same process); a server program could put the same rules behind a socket,
// since clients and rules exchange only values (LoopbackClientPort and the
// client calls below).
//
//   auto service = std::make_shared<LoopbackRoom>();
//   service->createRoom("review");
//   service->registerGrant("token-a", {.room = "review", .identity = "viewer-1"});
//   LoopbackRoomLink link(service);
//   auto room = Room::create(link, &executor);
//   room->connect(LoopbackRoom::kUrl, "token-a", {}, done);
//
// Delivery: a reliable data message reaches each connected receiver exactly
// once and, per sender and receiver, in order; nothing is kept for a
// receiver that is away (reconnecting or gone). Lossy messages may be
// dropped (dropLossyData). Payloads are copied once from the sender and
// never logged.
//
// Ownership: shared; every connection keeps the service alive.
//
// Threads: every member is safe from any thread; events reach each client
// through its port, in the order the rules produced them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/room/room_connection.hpp"
#include "platform/room/room_error.hpp"
#include "platform/room/room_event.hpp"
#include "platform/room/room_types.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::platform::room {

// Who may join, as whom, with which rights. The service sets name and
// attributes here; a participant can change them later only with
// canUpdateMetadata.
struct LoopbackGrant {
  std::string room;
  std::string identity;
  std::optional<std::string> name;
  ParticipantAttributes attributes;
  ParticipantPermissions permissions;
};

struct LoopbackRoomOptions {
  std::size_t maximumDataPayloadBytes = kDefaultMaximumDataPayloadBytes;
  // How often a subscribed camera or screen track delivers a picture.
  Duration videoFrameInterval = std::chrono::milliseconds(66);
  // Whether a client also gets the pictures of its own video tracks (the
  // local preview). Off by default: each published track then keeps a
  // picture timer running on the client's loop, which a test stepping its
  // virtual time until nothing is pending would never see end.
  bool previewsOwnVideo = false;
};

// Pictures of a camera or screen track, by frame number.
using LoopbackVideoSource = std::function<std::shared_ptr<PixelBuffer>(std::uint64_t frameIndex)>;

// A small BGRA test pattern that changes with every frame.
LoopbackVideoSource syntheticVideoSource(int width = 64, int height = 36);

// The rules' way to a client. deliver() is called with the rules' lock
// held: it may only queue the event, never call back into the rules.
class LoopbackClientPort {
 public:
  virtual ~LoopbackClientPort() = default;
  virtual void deliver(RoomEvent event) = 0;
};

// A fault the rules hold for a client's next publish or switch.
struct LoopbackFault {
  std::optional<RoomError> failure;
  Duration delay{0};
};

class LoopbackRoom {
 public:
  // The URL clients connect to; the loopback service does not read it.
  static constexpr const char* kUrl = "loopback://room-service";

  explicit LoopbackRoom(LoopbackRoomOptions options = {});
  ~LoopbackRoom();
  LoopbackRoom(const LoopbackRoom&) = delete;
  LoopbackRoom& operator=(const LoopbackRoom&) = delete;

  // Rooms and grants. Texts must be UTF-8 and identities and room names not
  // empty: std::invalid_argument otherwise. createRoom returns the room's sid.
  std::string createRoom(const std::string& name, std::optional<std::string> metadata = std::nullopt);
  bool hasRoom(const std::string& name) const;
  void registerGrant(const std::string& token, LoopbackGrant grant);
  void revokeGrant(const std::string& token);
  // Ends a room: its clients are disconnected as removed.
  void endRoom(const std::string& room);

  // Identities present in a room (connected or reconnecting), in join order.
  std::vector<std::string> identities(const std::string& room) const;

  // The service's own doings, seen by every client as coming from it.
  void sendData(const std::string& room, std::vector<std::uint8_t> payload, const std::string& topic,
                std::vector<std::string> destinationIdentities = {});
  void setRoomMetadata(const std::string& room, std::optional<std::string> metadata);
  void setName(const std::string& room, const std::string& identity, std::optional<std::string> name);
  // Replaces the attributes (the service may set any, "qel.role" included).
  void setAttributes(const std::string& room, const std::string& identity, ParticipantAttributes attributes);
  void setPermissions(const std::string& room, const std::string& identity, ParticipantPermissions permissions);
  // Loudest first; everyone else is silent.
  void setActiveSpeakers(const std::string& room, const std::vector<std::pair<std::string, float>>& speakers);
  void setConnectionQuality(const std::string& room, const std::string& identity, ConnectionQuality quality);
  void setVideoSource(const std::string& room, const std::string& identity, TrackSource source,
                      LoopbackVideoSource frames);
  // The volume a participant set for a track (1 when never set).
  double volume(const std::string& room, const std::string& identity, const std::string& trackSid) const;

  // Fault hooks. The identity must be present unless said otherwise
  // (std::invalid_argument).
  // A message that claims `senderIdentity` (absent: the service); an
  // identity nobody has is delivered as an unknown sender.
  void injectData(const std::string& room, std::optional<std::string> senderIdentity, std::vector<std::uint8_t> payload,
                  const std::string& topic);
  void failNextPublishes(const std::string& room, const std::string& identity, int count);
  void delayNextPublishes(const std::string& room, const std::string& identity, int count, Duration delay);
  void failNextSwitches(const std::string& room, const std::string& identity, int count);
  void delayNextSwitches(const std::string& room, const std::string& identity, int count, Duration delay);
  // The client's next `count` subscription changes (subscribe or
  // unsubscribe) are refused with subscribeFailed.
  void failNextSubscriptions(const std::string& room, const std::string& identity, int count);
  void dropLossyData(bool drop);
  // The next `count` data messages reach their receivers twice.
  void duplicateNextData(int count);
  // The client's connection drops: it is reconnecting and misses what
  // happens meanwhile; the others still see it.
  void interruptClient(const std::string& room, const std::string& identity);
  // Ends an interruption: the client is back with the room as it now is,
  // or, when it allowed no reconnect attempts or `resumes` is false,
  // disconnected with connectionLost (and gone for the others).
  void resumeClient(const std::string& room, const std::string& identity, bool resumes = true);
  // A full rejoin: the client comes back under a new sid, and the others see
  // the old participant leave and a new one join.
  void rejoinClient(const std::string& room, const std::string& identity);
  // The service removes the client: disconnected with `removed`.
  void removeClient(const std::string& room, const std::string& identity);
  // Joins with this token learn their own sid only on assignLocalSid().
  void withholdLocalSid(const std::string& token);
  void assignLocalSid(const std::string& room, const std::string& identity);

  // The client side, used by connections (LoopbackRoomLink). A client is
  // known by the id join() gave it; calls for an id that has left fail with
  // notConnected or do nothing.
  struct Joined {
    std::uint64_t clientId = 0;
    RoomSnapshot room;
  };
  RoomResult<Joined> join(const std::string& token, const ConnectOptions& options,
                          std::shared_ptr<LoopbackClientPort> port, WallClock::time_point now);
  void leave(std::uint64_t clientId);
  LoopbackFault takePublishFault(std::uint64_t clientId);
  LoopbackFault takeSwitchFault(std::uint64_t clientId);
  RoomResult<void> publishData(std::uint64_t clientId, const OutgoingData& data);
  RoomResult<std::optional<TrackInfo>> setTrackEnabled(std::uint64_t clientId, TrackSource source, bool enabled);
  RoomResult<void> updateParticipant(std::uint64_t clientId, std::optional<std::string> name,
                                     std::optional<ParticipantAttributes> attributes);
  RoomResult<void> setSubscribed(std::uint64_t clientId, const std::string& trackSid, bool subscribed);
  void setVolume(std::uint64_t clientId, const std::string& trackSid, double volume);
  // The next picture of a video track the client is subscribed to (null
  // while the track is muted); an error once it is not subscribed (then the
  // client stops asking).
  RoomResult<std::shared_ptr<PixelBuffer>> videoFrame(std::uint64_t clientId, const std::string& trackSid,
                                                      std::uint64_t frameIndex);
  // The next picture of a video track the client publishes itself, from the
  // same source its subscribers see (null while the track is muted); an
  // error once the track is no longer published.
  RoomResult<std::shared_ptr<PixelBuffer>> ownVideoFrame(std::uint64_t clientId, const std::string& trackSid,
                                                         std::uint64_t frameIndex);

  // Where a unit of the client's own track from `source` goes: the track's
  // sid and its connected subscribers (none while it is muted); nothing
  // when the client has no such track.
  struct MediaRoute {
    std::string trackSid;
    std::vector<std::uint64_t> subscribers;
  };
  std::optional<MediaRoute> mediaRoute(std::uint64_t clientId, TrackSource source) const;
  // The client that publishes a track `clientId` is subscribed to, and the
  // track's source.
  std::optional<std::pair<std::uint64_t, TrackSource>> trackPublisher(std::uint64_t clientId,
                                                                      const std::string& trackSid) const;

  std::size_t maximumDataPayloadBytes() const;
  Duration videoFrameInterval() const;
  bool previewsOwnVideo() const;

 private:
  struct Rules;
  const std::unique_ptr<Rules> rules_;
};

}  // namespace qel::platform::room
