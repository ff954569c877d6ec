// The title of a scope tile: the scope's name and a small chevron, in the
// title font and the light label grey; a press anywhere on it opens the
// menu of scope kinds, float, dock, pop-out, add and remove
// (app/scopes/scope_title_menu_model.hpp).
//
// The menu is built again only when the model compares unequal to the one
// it was built from; new actions of the same presence are taken without a
// rebuild, since the tile dispatches every choice through the function it
// gave at construction. Wheel events pass on to the tile.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QToolButton>
#include <cstddef>
#include <functional>

#include "app/scopes/scope_title_menu_model.hpp"

class QMenu;

namespace qel::app {

class ScopeTitleMenu final : public QToolButton {
  Q_OBJECT

 public:
  using Choose = std::function<void(const ScopeTitleMenuItem&)>;

  explicit ScopeTitleMenu(Choose choose, QWidget* parent = nullptr);

  void setModel(const ScopeTitleMenuModel& model);
  const ScopeTitleMenuModel& model() const { return model_; }
  // Times the menu's items were made.
  std::size_t menuBuilds() const { return menuBuilds_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();

  Choose choose_;
  QMenu* menu_ = nullptr;
  ScopeTitleMenuModel model_;
  bool built_ = false;
  std::size_t menuBuilds_ = 0;
};

}  // namespace qel::app
