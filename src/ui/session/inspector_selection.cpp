/*
 * Collects the widgets of a tree and tells those that follow the selection to read it again.
 * Widgets made during the round are not told.
 */
#include "ui/session/inspector_selection.hpp"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>
#include <vector>

namespace qel::ui {
namespace {

void notify(QWidget& root, bool includingRoot) {
  // A follower may rebuild widgets while it follows: collect first, guarded.
  std::vector<QPointer<QWidget>> widgets;
  if (includingRoot) widgets.emplace_back(&root);
  for (QWidget* child : root.findChildren<QWidget*>()) widgets.emplace_back(child);
  // Two passes over one list: followers that go last run in the second, after the others have
  // changed. A widget deleted meanwhile reads as null and is skipped.
  for (bool last : {false, true})
    for (const QPointer<QWidget>& widget : widgets)
      if (auto* follower = dynamic_cast<InspectorSelectionFollower*>(widget.data());
          follower && follower->followsLast() == last)
        follower->selectionMayHaveChanged();
}

}  // namespace

void notifySelectionFollowers(QWidget& widget) { notify(*widget.window(), true); }

void notifySelectionFollowersBelow(QWidget& root) { notify(root, false); }

}  // namespace qel::ui
