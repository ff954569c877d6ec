// A room backend: what a program is given in place of a real-time room
// client. It makes rooms; each room gets a connection of this backend.
//
//   auto room = Room::create(link);            // its own strand
//   auto room = Room::create(link, &executor); // tests: a ManualExecutor
//   room->connect(url, token, options, done);
//
// Implementations: LoopbackRoomLink (an in-process LoopbackRoom). A real
// backend implements makeConnection() and nothing else.
//
// Threads: makeConnection() may be called from any thread.
#pragma once

#include <memory>

#include "platform/room/room_connection.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform::room {

class RoomLink {
 public:
  virtual ~RoomLink() = default;

  // A connection whose timers and deliveries run on `strand`, which outlives
  // it.
  virtual std::unique_ptr<RoomConnection> makeConnection(RunLoop& strand) = 0;
};

}  // namespace qel::platform::room
