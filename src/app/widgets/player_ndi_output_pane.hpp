// The content of the Outputs section's "NDI" row: the "Output" switch while
// the runtime is there (else "Check again", which looks for it), the status
// line, and, with the runtime, the nested "Advanced" disclosure holding the
// source name, the output data levels and the output colour space.
//
// The source name locks while the source runs: the sender keeps the name it
// started with. The level picker offers "Full" only while the outputs carry
// SDR, and shows a stored "Full" as "Automatic" meanwhile.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>

#include "app/window/player_ui_state.hpp"

namespace qel::ui {
class DesktopTextField;
class KitButton;
class QELToggle;
class SettingRow;
}  // namespace qel::ui

namespace qel::app {

struct PlayerContentIntents;
class PlayerContentState;
class MenuPicker;
class OutputColorTargetPicker;
class OutputDisclosure;
class OutputStatusLine;

// The source name's box: black, a faint line along its bottom edge.
class NdiSourceNameBox : public QWidget {
  Q_OBJECT

 public:
  explicit NdiSourceNameBox(QWidget* field, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class PlayerNDIOutputPane : public QWidget {
  Q_OBJECT

 public:
  // `intents` and `content` must outlive the pane.
  PlayerNDIOutputPane(const PlayerContentIntents& intents, PlayerContentState& content, QWidget* parent = nullptr);

  void apply(const PlayerUiState& state);

  ui::QELToggle& outputToggle() const { return *output_; }
  ui::KitButton& checkAgainButton() const { return *checkAgain_; }
  OutputStatusLine& statusLine() const { return *status_; }
  OutputDisclosure& advancedDisclosure() const { return *advanced_; }
  QWidget& ndiAdvancedSettings() const { return *advancedSettings_; }
  ui::DesktopTextField& ndiSourceNameField() const { return *name_; }
  ui::SettingRow& dataLevelsRow() const { return *levelsRow_; }
  MenuPicker& ndiOutputDataLevelsPicker() const { return *levels_; }
  OutputColorTargetPicker& colourTargetPicker() const { return *colourTarget_; }

 private:
  QWidget* makeAdvancedSettings();

  const PlayerContentIntents& intents_;
  PlayerUiState state_;
  ui::QELToggle* output_ = nullptr;
  ui::KitButton* checkAgain_ = nullptr;
  OutputStatusLine* status_ = nullptr;
  OutputDisclosure* advanced_ = nullptr;
  QWidget* advancedSettings_ = nullptr;
  ui::DesktopTextField* name_ = nullptr;
  ui::SettingRow* levelsRow_ = nullptr;
  MenuPicker* levels_ = nullptr;
  OutputColorTargetPicker* colourTarget_ = nullptr;
};

}  // namespace qel::app
