// The frame-guides menu over the whole window content: a transparent layer
// that closes it on a click, and the panel beside the toolbar's Guides
// button (placed by guidesMenuPlacement): the heading "Guides", then one
// full-width button per preset, the current one selected; choosing a guide
// keeps the menu open. Esc closes it. It shows only while the window's
// `showGuides` is on and the button's bounds are known.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <array>
#include <optional>

#include "app/window/player_content_state.hpp"
#include "ui/core/session/plane_geometry.hpp"
#include "ui/session/native_control_button.hpp"

class QLabel;
class QShortcut;

namespace qel::app {

// A preset's button: the whole row is the button, its label and selection
// mark sit at the leading edge.
class GuidesPresetButton : public ui::NativeControlButton {
  Q_OBJECT

 public:
  using NativeControlButton::NativeControlButton;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class GuidesMenuPanel : public QWidget {
  Q_OBJECT

 public:
  explicit GuidesMenuPanel(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
};

class PlayerGuidesMenu : public QWidget {
  Q_OBJECT

 public:
  // `content` must outlive the menu.
  PlayerGuidesMenu(PlayerContentState& content, QWidget* parent = nullptr);

  // Shows or hides the menu for the Guides button's bounds (in the parent's
  // coordinates) and the current preset, and places it.
  void apply(const std::optional<ui::PlaneRect>& anchor);

  GuidesMenuPanel& panel() const { return *panel_; }
  QLabel& heading() const { return *heading_; }
  const std::array<ui::NativeControlButton*, 7>& presetButtons() const { return buttons_; }

 Q_SIGNALS:
  // The window's own state changed here (the preset, or the menu closed).
  void viewStateChanged();

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void close();

  PlayerContentState& content_;
  GuidesMenuPanel* panel_;
  QLabel* heading_;
  std::array<ui::NativeControlButton*, 7> buttons_{};
  QShortcut* escape_;
  std::optional<ui::PlaneRect> anchor_;
};

}  // namespace qel::app
