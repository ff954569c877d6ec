// Shared drawing over the room's data channel.
//
// attach() keeps the room and starts a new drawing generation, so nothing of
// an earlier room's drawing can be taken for this one; detach() forgets the
// room. Publishing and receiving strokes and the drawing history arrive
// later.
//
// Threads: main executor only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/room/room.hpp"

namespace qel::conference {

class DrawingSyncService {
 public:
  DrawingSyncService() = default;
  DrawingSyncService(const DrawingSyncService&) = delete;
  DrawingSyncService& operator=(const DrawingSyncService&) = delete;

  void attach(const std::shared_ptr<platform::room::Room>& room);
  void detach();

  std::shared_ptr<platform::room::Room> room() const { return room_.lock(); }
  // 0 before the first attach; +1 at every attach.
  std::uint64_t drawingGeneration() const { return drawingGeneration_; }

 private:
  std::weak_ptr<platform::room::Room> room_;
  std::uint64_t drawingGeneration_ = 0;
};

}  // namespace qel::conference
