// The area behind the session header by which the window is dragged: a press
// and drag moves the window, exactly two clicks zoom it, a third click drags
// again. The press never reaches the parent.
//
// What "move" and "zoom" mean belongs to a WindowDragTarget. The default one
// is the view's own window: the window manager moves it
// (QWindow::startSystemMove), or, where the manager refuses, the view moves
// it by hand while the button is held; zoom does nothing. The session
// window's state installs itself as the target (zoom = its expand toggle).
#pragma once

#include <QtCore/QPoint>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

namespace qel::ui {

class WindowDragTarget {
 public:
  virtual ~WindowDragTarget() = default;
  // A press that starts a drag in `area`. True when the window system took
  // the move over; false asks the area to move its window by hand.
  virtual bool move(QWidget& area) = 0;
  virtual void zoom() = 0;
};

// The view's own window, moved by the window manager where it agrees.
class OwnWindowDragTarget final : public WindowDragTarget {
 public:
  // `systemMove` false always moves by hand (how a manager's refusal looks).
  explicit OwnWindowDragTarget(bool systemMove = true) : systemMove_(systemMove) {}
  bool move(QWidget& area) override;
  void zoom() override {}

 private:
  bool systemMove_;
};

struct NativeWindowDragArea {
  class DragView : public QWidget {
   public:
    explicit DragView(QWidget* parent = nullptr);

    // nullptr restores the default target. The caller keeps `target` alive
    // while it is set.
    void setTarget(WindowDragTarget* target);

   protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

   private:
    WindowDragTarget& target();

    OwnWindowDragTarget ownWindow_;
    WindowDragTarget* target_ = nullptr;
    // Set while this view moves its window by hand: the press in global
    // coordinates and the window's position then.
    bool draggingByHand_ = false;
    QPoint pressGlobal_;
    QPoint windowAtPress_;
  };

  // A new drag view in `parent` (zero frame; the owner sizes it).
  static DragView* make(QWidget* parent);
};

}  // namespace qel::ui
