// The in-process way to a LoopbackRoom: rooms made by this link talk to the
// service directly, each on its own strand. Delays the service asks for
// (delayed publishes and switches) and the pictures of subscribed video
// tracks are timed on that strand, so a ManualExecutor runs them on virtual
// time.
#pragma once

#include <memory>

#include "platform/room/loopback_room.hpp"
#include "platform/room/room_link.hpp"

namespace qel::platform::room {

class LoopbackRoomLink final : public RoomLink {
 public:
  explicit LoopbackRoomLink(std::shared_ptr<LoopbackRoom> service) : service_(std::move(service)) {}

  std::unique_ptr<RoomConnection> makeConnection(RunLoop& strand) override;

 private:
  std::shared_ptr<LoopbackRoom> service_;
};

}  // namespace qel::platform::room
