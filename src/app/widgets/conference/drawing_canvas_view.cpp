#include "app/widgets/conference/drawing_canvas_view.hpp"

namespace qel::app {

DrawingCanvasView::DrawingCanvasView(conference::DrawingSyncService* drawingSyncService, std::string localAuthorId,
                                     ui::Binding<conference::StrokeColor> color, ui::Binding<float> width,
                                     ui::Binding<conference::DrawingTool> tool,
                                     ui::Binding<ui::PlaneRect> toolbarExclusion, double videoAspectRatio,
                                     bool isEditable, QWidget* parent)
    : QWidget(parent),
      drawingSyncService_(drawingSyncService),
      localAuthorId_(std::move(localAuthorId)),
      color_(std::move(color)),
      width_(std::move(width)),
      tool_(std::move(tool)),
      toolbarExclusion_(std::move(toolbarExclusion)),
      videoAspectRatio_(videoAspectRatio) {
  setObjectName("player.drawing-canvas");
  setAttribute(Qt::WA_NoSystemBackground);
  setEditable(isEditable);
}

void DrawingCanvasView::setEditable(bool editable) {
  editable_ = editable;
  setAttribute(Qt::WA_TransparentForMouseEvents, !editable);
  setCursor(editable ? Qt::CrossCursor : Qt::ArrowCursor);
}

}  // namespace qel::app
