// The "Stream info" panel: the eight figures of the latest statistics
// report as settings rows, or "No active stream" while there is none. It
// reads only the snapshot's diagnosticReport.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <array>

#include "app/window/player_ui_state.hpp"

namespace qel::ui {
class KitLabel;
class SettingRow;
}  // namespace qel::ui

namespace qel::app {

class PlayerStreamInfoPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRowSpacing = 6;

  explicit PlayerStreamInfoPanel(QWidget* parent = nullptr);

  void apply(const PlayerUiState& state);

  ui::KitLabel& placeholder() const { return *placeholder_; }
  const std::array<ui::SettingRow*, 8>& rows() const { return rows_; }
  const std::array<ui::KitLabel*, 8>& values() const { return values_; }

 private:
  ui::KitLabel* placeholder_;
  std::array<ui::SettingRow*, 8> rows_{};
  std::array<ui::KitLabel*, 8> values_{};
};

}  // namespace qel::app
