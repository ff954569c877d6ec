// The colour settings of the inspector's "Advanced" section and of the
// output panes:
// - PlayerSourceColorSettings ("Source"): the "Source metadata" override and
//   the "Input data levels" picker, with the detected range under it while
//   one was detected;
// - PlayerViewerColorSettings ("Viewer"): "Use display colour profile" and
//   "sRGB preview", two switches over the one three-valued viewer profile;
// - OutputColorTargetPicker: the external outputs' colour, placed by the
//   DeckLink and NDI panes under "Output colour space".
// Each shows the snapshot and sends one intent per choice.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>

#include "app/window/player_ui_state.hpp"

class QLabel;

namespace qel::ui {
class KitLabel;
class QELToggle;
}  // namespace qel::ui

namespace qel::app {

struct PlayerContentIntents;
class MenuPicker;

class OutputColorTargetPicker : public QWidget {
  Q_OBJECT

 public:
  // `intents` must outlive the picker.
  explicit OutputColorTargetPicker(const PlayerContentIntents& intents, QWidget* parent = nullptr);

  void apply(const PlayerUiState& state);
  MenuPicker& picker() const { return *picker_; }

 private:
  PlayerOutputColorTarget target_ = PlayerOutputColorTarget::matchSource;
  MenuPicker* picker_;
};

class PlayerSourceColorSettings : public QWidget {
  Q_OBJECT

 public:
  explicit PlayerSourceColorSettings(const PlayerContentIntents& intents, QWidget* parent = nullptr);

  void apply(const PlayerUiState& state);
  MenuPicker& sourcePicker() const { return *source_; }
  MenuPicker& levelsPicker() const { return *levels_; }
  // Hidden while no range was detected.
  QLabel& detectedRange() const { return *detected_; }

 private:
  PlayerUiState state_;
  MenuPicker* source_ = nullptr;
  MenuPicker* levels_ = nullptr;
  QLabel* detected_ = nullptr;
};

class PlayerViewerColorSettings : public QWidget {
  Q_OBJECT

 public:
  explicit PlayerViewerColorSettings(const PlayerContentIntents& intents, QWidget* parent = nullptr);

  void apply(const PlayerUiState& state);
  ui::QELToggle& displayProfileToggle() const { return *displayProfile_; }
  ui::QELToggle& sRGBPreviewToggle() const { return *sRGBPreview_; }

 private:
  media::ViewerColorProfile profile_ = media::ViewerColorProfile::displayProfile;
  ui::QELToggle* displayProfile_;
  ui::QELToggle* sRGBPreview_;
};

}  // namespace qel::app
