// What the targets that drive a room member need: a loopback room on a
// manual executor, made once per fuzzing process and kept for every run
// (making a room per input would be most of the work), and a network path
// that never reports, so a transport's monitor stays quiet.
#pragma once

#include <memory>

#include "platform/network/network_path_source.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::fuzz {

struct RoomHarness {
  platform::ManualExecutor executor;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  std::shared_ptr<platform::room::Room> room = platform::room::Room::create(link, &executor);
};

inline RoomHarness& roomHarness() {
  static RoomHarness shared;
  return shared;
}

class QuietPathSource final : public platform::NetworkPathSource {
 public:
  void start(platform::RunLoop&, UpdateHandler) override {}
  void cancel() override {}
};

}  // namespace qel::fuzz
