// The inspector's selection is one text binding shared by the panel and
// every section in it. Whoever writes it tells the views of its window that
// read it, so that they all follow at once (the sections open and close
// together, the panel scrolls).
#pragma once

class QWidget;

namespace qel::ui {

class InspectorSelectionFollower {
 public:
  virtual ~InspectorSelectionFollower() = default;
  // Reads the selection again; idempotent.
  virtual void selectionMayHaveChanged() = 0;
  // Told after the others (the panel scrolls once the sections have opened or closed).
  virtual bool followsLast() const { return false; }
};

// Tells every follower in `widget`'s window, the window itself included.
void notifySelectionFollowers(QWidget& widget);
// Tells every follower below `root`, not `root` itself.
void notifySelectionFollowersBelow(QWidget& root);

}  // namespace qel::ui
