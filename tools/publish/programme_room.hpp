// Where the development publisher's sending road runs: the caller's room
// (the one the program joined as the streamer), or else a loopback room of
// its own named after the relay room, with the streamer alone in it. With
// no other participant there the sender's direct paths stay unused and
// everything goes through the relay; as no viewer can ask the sender for
// the description there, the road re-sends it once a second.
//
//   ProgrammeRoom room(mainQueue);
//   if (auto joined = room.join(options, callersRoom); !joined) { ... }
//   auto road = SendingRoad::open(mainQueue, {.link = room.linkOptions(options)}, room.room(), events);
//   ...
//   room.leave();   // after the road closed
//
// Thread note: join and leave on one thread (never the main queue's).
#pragma once

#include <expected>
#include <memory>

#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "programme_road.hpp"
#include "publish_options.hpp"
#include "services/streamer/sending_road_link.hpp"

namespace qel::platform::room {
class LoopbackRoom;
class LoopbackRoomLink;
}  // namespace qel::platform::room

namespace qel::publish {

class ProgrammeRoom {
 public:
  // `main` runs a room of its own; it must outlive the room.
  explicit ProgrammeRoom(platform::SerialQueue& main);
  // Leaves.
  ~ProgrammeRoom();
  ProgrammeRoom(const ProgrammeRoom&) = delete;
  ProgrammeRoom& operator=(const ProgrammeRoom&) = delete;

  // Takes `room` (none: joins a room of its own). Errors (status 1): the
  // room of its own could not be joined.
  std::expected<void, ProgrammeSessionError> join(const PublishOptions& options,
                                                  std::shared_ptr<platform::room::Room> room);
  // The sender's settings for the options' relay in this room: the
  // relay-only set-up of the development publisher.
  services::streamer::SendingRoadLinkOptions linkOptions(const PublishOptions& options) const;
  // Leaves a room of its own. Once.
  void leave();

  const std::shared_ptr<platform::room::Room>& room() const { return room_; }
  bool ownsRoom() const { return ownRoom_; }

 private:
  platform::SerialQueue& main_;
  std::shared_ptr<platform::room::LoopbackRoom> ownService_;
  std::unique_ptr<platform::room::LoopbackRoomLink> ownLink_;
  std::shared_ptr<platform::room::Room> room_;
  bool ownRoom_ = false;
  bool left_ = false;
};

}  // namespace qel::publish
