#include "conference/session_control_service.hpp"

namespace qel::conference {

void SessionControlService::attach(const std::shared_ptr<platform::room::Room>& room) { room_ = room; }

void SessionControlService::detach() { room_.reset(); }

void SessionControlService::raiseMuteRequest(const std::string& requesterIdentity, const std::string& requesterName) {
  if (!room_.lock() || !onMuteRequest) return;
  onMuteRequest(requesterIdentity, requesterName);
}

}  // namespace qel::conference
