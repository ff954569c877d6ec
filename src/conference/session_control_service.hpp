// Requests between participants of a room: keyframe and mute requests.
//
// Holds the room and the mute-request handler the join installs; a mute
// request is raised here directly until the room's messages carry them.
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

  // Given the requester's identity (what the handler checks the
  // requester's role by) and display name. Installed by the join, cleared by
  // teardown; called on the main executor.
  std::function<void(const std::string& requesterIdentity, const std::string& requesterName)> onMuteRequest;

  // A participant of the attached room asked this viewer to mute: hands it
  // to onMuteRequest. Nothing without a room or a handler.
  void raiseMuteRequest(const std::string& requesterIdentity, const std::string& requesterName);

  void attach(const std::shared_ptr<platform::room::Room>& room);
  void detach();

  std::shared_ptr<platform::room::Room> room() const { return room_.lock(); }

 private:
  std::weak_ptr<platform::room::Room> room_;
};

}  // namespace qel::conference
