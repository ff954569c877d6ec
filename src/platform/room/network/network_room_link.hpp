// The room backend for a room service across processes (qel_room): each
// room's connection dials qel-room://HOST:PORT/ROOM over QUIC, joins with
// its token and maps the service's answers and events onto RoomSnapshot
// and RoomEvent.
//
//   NetworkRoomLink link;
//   auto room = Room::create(link);
//   room->connect("qel-room://127.0.0.1:4446/review", token, {}, done);
//
// A connection that drops after the join is redialled: reconnecting, then
// up to the connect options' reconnectAttempts joins with a doubling pause
// between them, ending in reconnected (a fresh snapshot) or disconnected
// with connectionLost. Operations in flight when it drops complete with
// connectionLost.
//
// Call media (with an engine in the options): the client's own tracks are
// coded and sent while published and unmuted; units of subscribed tracks
// are decoded into pictures (VideoFrameReceived) and played; the camera's
// own picture comes back as its local track's pictures (the preview).
// Pictures not yet taken by the room's strand are bounded: past a few, the
// connection stops reading until the strand catches up, and the service
// drops units for it and asks for a keyframe when it is behind.
//
// Threads: every connection's network work runs on the link's own queue;
// completions and events come from there (the Room moves them onto its
// strand). The link must outlive its rooms.
#pragma once

#include <memory>

#include "platform/room/network/call_media.hpp"
#include "platform/room/room_link.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::platform::room {

struct NetworkRoomLinkOptions {
  // The first pause before a redial; each further one doubles, up to the
  // maximum.
  Duration firstReconnectDelay = std::chrono::milliseconds(250);
  Duration maximumReconnectDelay = std::chrono::seconds(4);
  // How long a connect or a redial may take before it counts as failed.
  Duration joinTimeout = std::chrono::seconds(10);
  // The stream's receive window: what the service may send ahead of what
  // this client has read (so what it holds for a client that does not keep
  // up, past which it drops call video). It grows up to the maximum while
  // the client keeps up.
  std::uint64_t receiveWindowBytes = 256u << 10;
  std::uint64_t maximumReceiveWindowBytes = 4u << 20;
  // The call's camera, microphone and screen share; without it the rooms
  // carry no media.
  std::shared_ptr<CallMediaEngine> media;
};

class NetworkRoomLink final : public RoomLink {
 public:
  explicit NetworkRoomLink(NetworkRoomLinkOptions options = {});
  ~NetworkRoomLink() override;

  std::unique_ptr<RoomConnection> makeConnection(RunLoop& strand) override;

 private:
  NetworkRoomLinkOptions options_;
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace qel::platform::room
