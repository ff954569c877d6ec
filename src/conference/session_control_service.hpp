// Requests between participants of a room: keyframe and mute requests.
//
// Holds the room and the mute-request handler the join installs; receiving
// and sending the requests arrive later.
//
// Threads: main executor only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/room/room.hpp"

namespace qel::conference {

class SessionControlService {
 public:
  SessionControlService() = default;
  SessionControlService(const SessionControlService&) = delete;
  SessionControlService& operator=(const SessionControlService&) = delete;

  // Given the requester's display name. Installed by the join, cleared by
  // teardown; called on the main executor.
  std::function<void(const std::string& requesterName)> onMuteRequest;

  void attach(const std::shared_ptr<platform::room::Room>& room);
  void detach();

  std::shared_ptr<platform::room::Room> room() const { return room_.lock(); }

 private:
  std::weak_ptr<platform::room::Room> room_;
};

}  // namespace qel::conference
