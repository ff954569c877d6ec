// The drawing canvas's and toolbar's intents: each runs on the view
// model's loop against its drawing sync service, holding the view model
// weakly like every other intent.
#include "app/player_view_model.hpp"
#include "app/binding/player_intents.hpp"
#include "conference/drawing/drawing_sync_service.hpp"

namespace qel::app {

DrawingIntents PlayerIntents::drawing() const {
  const PlayerIntents self = *this;
  const auto onDrawing = [self](std::function<void(conference::DrawingSyncService&)> operation) {
    self.perform([operation = std::move(operation)](PlayerViewModel& model) { operation(model.drawingSyncService()); });
  };
  DrawingIntents intents;
  intents.sendProgress = [onDrawing](conference::StrokeData stroke) {
    onDrawing(
        [stroke = std::move(stroke)](conference::DrawingSyncService& drawing) { drawing.sendDrawProgress(stroke); });
  };
  intents.commit = [onDrawing](conference::StrokeData stroke) {
    onDrawing([stroke = std::move(stroke)](conference::DrawingSyncService& drawing) { drawing.commitStroke(stroke); });
  };
  intents.undo = [onDrawing] { onDrawing([](conference::DrawingSyncService& drawing) { drawing.undoLastStroke(); }); };
  intents.clear = [onDrawing] { onDrawing([](conference::DrawingSyncService& drawing) { drawing.clearDrawing(); }); };
  return intents;
}

}  // namespace qel::app
