// The shared-frame drawing editor, laid over the whole stage while drawing
// is on and the participant may draw on the held frame. Back to front: the
// capture layer (transparent, it takes every pointer press on the stage so
// nothing beneath sees it), the stroke in progress drawn through the
// review's drawing overlay at full opacity, and the toolbar at the bottom
// centre (square, or touch for a host that sets the touch style).
//
// A drag that begins on the fitted picture becomes a stroke of normalised
// points on the held frame (SessionReviewDrawingEditorState): each point
// goes out as live progress, the end of the drag hands the stroke over to
// be committed, and the editor neither keeps nor waits for that. A change
// of the presented frame or the editor going away gives the stroke up.
// The tool, colour and width start from pen, red and medium each time the
// editor is made.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <optional>

#include "app/conference/session_review_drawing_editor_state.hpp"
#include "app/conference/session_review_intents.hpp"
#include "app/conference/session_review_view_state.hpp"

namespace qel::app {

class SessionReviewDrawingEditorToolbar;
class SessionReviewDrawingOverlayView;

class SessionReviewDrawingEditorView final : public QWidget {
  Q_OBJECT

 public:
  // `navigableStill`: the host draws the stroke in progress itself (the
  // player passes false).
  SessionReviewDrawingEditorView(SessionReviewIntents intents, double aspectRatio, bool navigableStill,
                                 QWidget* parent = nullptr);
  ~SessionReviewDrawingEditorView() override;

  // The latest review snapshot and the picture's aspect ratio.
  void apply(const SessionReviewViewState& review, double aspectRatio);
  // Leaves drawing mode at once; the stroke in progress is not committed.
  void finishDrawing();

  QWidget& captureLayer() const { return *capture_; }
  SessionReviewDrawingOverlayView& strokeOverlay() const { return *stroke_; }
  SessionReviewDrawingEditorToolbar& toolbar() const { return *toolbar_; }
  const SessionReviewDrawingEditorState& state() const { return state_; }
  bool isTouch() const { return touch_; }
  // The fitted picture in the editor's coordinates.
  QRectF pictureRect() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuildToolbar();
  void refreshToolbar();
  void refreshStroke();
  void layoutChildren();

  SessionReviewIntents intents_;
  double aspectRatio_;
  bool navigableStill_;
  bool touch_ = false;
  SessionReviewViewState review_;
  SessionReviewDrawingEditorState state_;
  std::optional<QPointF> dragStart_;
  QWidget* capture_ = nullptr;
  SessionReviewDrawingOverlayView* stroke_ = nullptr;
  SessionReviewDrawingEditorToolbar* toolbar_ = nullptr;
};

}  // namespace qel::app
