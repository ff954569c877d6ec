// Stand-in for the shared live drawing canvas until the drawing's views
// arrive: the same constructor, a transparent layer over the picture that
// takes the pointer only while editable (the picture beneath keeps its
// clicks otherwise). It draws and sends nothing (the drawing service
// publishes no strokes yet).
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <string>

#include "conference/drawing_style.hpp"
#include "ui/core/binding.hpp"
#include "ui/core/session/plane_geometry.hpp"

namespace qel::conference {
class DrawingSyncService;
}

namespace qel::app {

class DrawingCanvasView final : public QWidget {
  Q_OBJECT

 public:
  // `drawingSyncService` is held only for the real canvas to come (never
  // read here). `toolbarExclusion` is the toolbar's frame to keep clear of.
  DrawingCanvasView(conference::DrawingSyncService* drawingSyncService, std::string localAuthorId,
                    ui::Binding<conference::StrokeColor> color, ui::Binding<float> width,
                    ui::Binding<conference::DrawingTool> tool, ui::Binding<ui::PlaneRect> toolbarExclusion,
                    double videoAspectRatio, bool isEditable, QWidget* parent = nullptr);

  void setEditable(bool editable);
  bool isEditable() const { return editable_; }
  ui::PlaneRect toolbarExclusion() const { return toolbarExclusion_.get(); }

 private:
  conference::DrawingSyncService* drawingSyncService_;
  std::string localAuthorId_;
  ui::Binding<conference::StrokeColor> color_;
  ui::Binding<float> width_;
  ui::Binding<conference::DrawingTool> tool_;
  ui::Binding<ui::PlaneRect> toolbarExclusion_;
  double videoAspectRatio_;
  bool editable_ = false;
};

}  // namespace qel::app
