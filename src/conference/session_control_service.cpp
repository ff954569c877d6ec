#include "conference/session_control_service.hpp"

namespace qel::conference {

void SessionControlService::attach(const std::shared_ptr<platform::room::Room>& room) { room_ = room; }

void SessionControlService::detach() { room_.reset(); }

}  // namespace qel::conference
