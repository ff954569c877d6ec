// The content of the Outputs section's "Blackmagic" row: "Device" (the
// card picker, or "None connected"), the "Output" switch while a device is
// chosen, the status line, and the nested "Advanced" disclosure with the
// format, pixel-format and connection pickers, the output colour space, the
// HDR metadata switch, the notes, the frame counters, "Refresh devices" and
// the test signal's settings.
//
// It draws only the snapshot and sends every change as an intent; nothing
// it shows changes until the next snapshot says so. Names, mode names and
// error texts from the card are plain text, elided where a picker is too
// narrow for them.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>

#include "app/window/player_ui_state.hpp"

namespace qel::ui {
class KitButton;
class KitLabel;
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

// The test signal: pattern, audio and HDR flag pickers, the "Send test
// signal" switch and, while it runs, its counters. A changed choice is sent
// and, while the test runs, followed by one stop and one start so the test
// restarts with it.
class PlayerOutputTestSettings : public QWidget {
  Q_OBJECT

 public:
  // `intents` must outlive the settings.
  explicit PlayerOutputTestSettings(const PlayerContentIntents& intents, QWidget* parent = nullptr);

  void apply(const PlayerUiState& state);

  MenuPicker& patternPicker() const { return *pattern_; }
  MenuPicker& audioPicker() const { return *audio_; }
  MenuPicker& hdrPicker() const { return *hdr_; }
  ui::QELToggle& sendToggle() const { return *send_; }
  ui::KitLabel& counters() const { return *counters_; }

 private:
  template <class Value>
  void choose(const std::function<void(Value)>& publish, Value value);

  const PlayerContentIntents& intents_;
  PlayerUiState state_;
  MenuPicker* pattern_ = nullptr;
  MenuPicker* audio_ = nullptr;
  MenuPicker* hdr_ = nullptr;
  ui::QELToggle* send_ = nullptr;
  ui::KitLabel* counters_ = nullptr;
};

class PlayerDeckLinkOutputPane : public QWidget {
  Q_OBJECT

 public:
  // `intents` and `content` must outlive the pane.
  PlayerDeckLinkOutputPane(const PlayerContentIntents& intents, PlayerContentState& content, QWidget* parent = nullptr);

  void apply(const PlayerUiState& state);

  MenuPicker& deckLinkDevicePicker() const { return *devicePicker_; }
  ui::KitLabel& noDeviceText() const { return *noDevice_; }
  ui::QELToggle& outputToggle() const { return *output_; }
  OutputStatusLine& statusLine() const { return *status_; }
  OutputDisclosure& advancedDisclosure() const { return *advanced_; }
  QWidget& deckLinkAdvancedSettings() const { return *advancedSettings_; }
  ui::SettingRow& formatRow() const { return *formatRow_; }
  MenuPicker& deckLinkFormatPicker() const { return *formatPicker_; }
  ui::SettingRow& pixelFormatRow() const { return *pixelFormatRow_; }
  MenuPicker& deckLinkPixelFormatPicker() const { return *pixelFormatPicker_; }
  ui::KitLabel& rgbNote() const { return *rgbNote_; }
  ui::SettingRow& connectionRow() const { return *connectionRow_; }
  MenuPicker& deckLinkConnectionPicker() const { return *connectionPicker_; }
  OutputColorTargetPicker& colourTargetPicker() const { return *colourTarget_; }
  ui::QELToggle& hdrToggle() const { return *hdr_; }
  ui::KitLabel& sdrOnlyNote() const { return *sdrOnlyNote_; }
  ui::SettingRow& framesRow() const { return *framesRow_; }
  ui::KitLabel& deckLinkFrameCounters() const { return *frames_; }
  ui::KitButton& refreshButton() const { return *refresh_; }
  PlayerOutputTestSettings& outputTestSettings() const { return *testSettings_; }

 private:
  QWidget* makeAdvancedSettings();

  const PlayerContentIntents& intents_;
  PlayerUiState state_;
  MenuPicker* devicePicker_ = nullptr;
  ui::KitLabel* noDevice_ = nullptr;
  ui::QELToggle* output_ = nullptr;
  OutputStatusLine* status_ = nullptr;
  OutputDisclosure* advanced_ = nullptr;
  QWidget* advancedSettings_ = nullptr;
  ui::SettingRow* formatRow_ = nullptr;
  MenuPicker* formatPicker_ = nullptr;
  ui::SettingRow* pixelFormatRow_ = nullptr;
  MenuPicker* pixelFormatPicker_ = nullptr;
  ui::KitLabel* rgbNote_ = nullptr;
  ui::SettingRow* connectionRow_ = nullptr;
  MenuPicker* connectionPicker_ = nullptr;
  OutputColorTargetPicker* colourTarget_ = nullptr;
  ui::QELToggle* hdr_ = nullptr;
  ui::KitLabel* sdrOnlyNote_ = nullptr;
  ui::SettingRow* framesRow_ = nullptr;
  ui::KitLabel* frames_ = nullptr;
  ui::KitButton* refresh_ = nullptr;
  PlayerOutputTestSettings* testSettings_ = nullptr;
};

}  // namespace qel::app
