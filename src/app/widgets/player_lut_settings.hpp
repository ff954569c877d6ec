// The inspector's "Colour grading" section: the look-up table's "LUT"
// switch (disabled and dimmed to 55 % while none is loaded), the "Active
// LUT" and "LUT scope" rows and the "Clear LUT" button while one is loaded,
// and "Load LUT…", which asks the file chooser for one file and sends its
// path. A cancelled chooser sends nothing; a file that cannot be read or
// parsed is the view model's to report.
//
// It draws only the snapshot's lutEnabled, lutName and lutScope.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <memory>

#include "app/window/player_ui_state.hpp"

class QGraphicsOpacityEffect;

namespace qel::ui {
class KitLabel;
class QELToggle;
class SettingRow;
}  // namespace qel::ui

namespace qel::app {

struct PlayerContentIntents;
class FileChooser;
class MenuPicker;
class PlainContentButton;

class PlayerLUTSettings : public QWidget {
  Q_OBJECT

 public:
  // `intents` must outlive the section.
  PlayerLUTSettings(const PlayerContentIntents& intents, std::shared_ptr<FileChooser> chooser,
                    QWidget* parent = nullptr);

  void apply(const PlayerUiState& state);
  // What "Load LUT…" does.
  void loadLUT();

  ui::QELToggle& lutToggle() const { return *toggle_; }
  ui::SettingRow& activeRow() const { return *activeRow_; }
  ui::KitLabel& activeName() const { return *activeName_; }
  ui::SettingRow& scopeRow() const { return *scopeRow_; }
  MenuPicker& scopePicker() const { return *scopePicker_; }
  PlainContentButton& loadButton() const { return *load_; }
  PlainContentButton& clearButton() const { return *clear_; }

 private:
  const PlayerContentIntents& intents_;
  std::shared_ptr<FileChooser> chooser_;
  PlayerUiState state_;
  ui::QELToggle* toggle_ = nullptr;
  QGraphicsOpacityEffect* dimming_ = nullptr;
  ui::SettingRow* activeRow_ = nullptr;
  ui::KitLabel* activeName_ = nullptr;
  ui::SettingRow* scopeRow_ = nullptr;
  MenuPicker* scopePicker_ = nullptr;
  PlainContentButton* load_ = nullptr;
  PlainContentButton* clear_ = nullptr;
};

}  // namespace qel::app
