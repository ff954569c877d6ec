// The inspector's "Audio" section: what the meters over the picture show
// ("Levels", "Loudness", "Both"; a choice also shows the meters), the local
// audio delay, the speaker audition controls, the "Speaker monitoring"
// switch (on while the local speakers are not muted), the note while a
// review holds the speakers silent, and the closing note. It changes local
// listening only.
//
// The meter choice is the window's own persisted state; everything else is
// the snapshot's, and every change goes out as one intent.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <array>
#include <functional>

#include "app/window/player_ui_state.hpp"
#include "ui/kit/kit_accessibility.hpp"

namespace qel::ui {
class KitLabel;
class QELSlider;
class QELToggle;
class SelectableButton;
class SettingRow;
class SpeakerAuditionControls;
}  // namespace qel::ui

namespace qel::app {

struct PlayerContentIntents;
class PlayerContentState;

// The row of meter choices: one element for assistive tools, named "Meters",
// holding the three buttons.
class MeterContentPicker : public QWidget, public ui::KitAccessible {
  Q_OBJECT

 public:
  explicit MeterContentPicker(QWidget* parent = nullptr);
  ui::KitAccessibility accessibility() const override;
};

class PlayerAudioPane : public QWidget {
  Q_OBJECT

 public:
  // `intents` and `content` must outlive the pane; `viewStateChanged` runs
  // after the meter choice changed.
  PlayerAudioPane(const PlayerContentIntents& intents, PlayerContentState& content,
                  std::function<void()> viewStateChanged, QWidget* parent = nullptr);

  void apply(const PlayerUiState& state);

  MeterContentPicker& meterPicker() const { return *meterPicker_; }
  const std::array<ui::SelectableButton*, 3>& meterButtons() const { return meterButtons_; }
  ui::QELSlider& delaySlider() const { return *delay_; }
  ui::SpeakerAuditionControls& speakerControls() const { return *speaker_; }
  ui::QELToggle& monitoringToggle() const { return *monitoring_; }
  ui::KitLabel& reviewNote() const { return *reviewNote_; }
  ui::KitLabel& closingNote() const { return *closingNote_; }

 private:
  void chooseMeterContent(std::size_t index);
  void applyMeterButtons();

  const PlayerContentIntents& intents_;
  PlayerContentState& content_;
  std::function<void()> viewStateChanged_;
  PlayerUiState state_;
  MeterContentPicker* meterPicker_ = nullptr;
  std::array<ui::SelectableButton*, 3> meterButtons_{};
  ui::QELSlider* delay_ = nullptr;
  ui::SpeakerAuditionControls* speaker_ = nullptr;
  ui::QELToggle* monitoring_ = nullptr;
  ui::KitLabel* reviewNote_ = nullptr;
  ui::KitLabel* closingNote_ = nullptr;
};

}  // namespace qel::app
