#include "conference/drawing_sync_service.hpp"

namespace qel::conference {

void DrawingSyncService::attach(const std::shared_ptr<platform::room::Room>& room) {
  room_ = room;
  ++drawingGeneration_;
}

void DrawingSyncService::detach() { room_.reset(); }

}  // namespace qel::conference
