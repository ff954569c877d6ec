#include "app/widgets/player_decklink_output_pane.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "app/widgets/menu_picker.hpp"
#include "app/widgets/output_status_views.hpp"
#include "app/widgets/player_colour_settings.hpp"
#include "app/widgets/player_content_view.hpp"
#include "app/widgets/tagged_menu.hpp"
#include "app/window/decklink_output_pane_rules.hpp"
#include "app/window/player_content_state.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/kit/kit_button.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/qel_toggle.hpp"
#include "ui/kit/setting_row.hpp"
#include "ui/kit/qt_text.hpp"

namespace qel::app {

namespace {

QVBoxLayout* paneColumn(QWidget* owner) {
  auto* column = new QVBoxLayout(owner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kDeckLinkPaneSpacing);
  return column;
}

ui::KitLabel* captionText(const ui::QELTextRoleModifier& role, const ui::SrgbColor& color, bool wraps) {
  auto* text = new ui::KitLabel;
  text->setTextRole(role);
  text->setInspectorColor({color, color});
  text->setWordWrap(wraps);
  text->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  return text;
}

ui::KitLabel* noteText(std::string_view note) {
  auto* text = captionText(deckLinkNoteRole(), ui::QELColors::textSecondary(), true);
  text->apply(ui::qtText(note));
  return text;
}

ui::KitLabel* countersText() { return captionText(frameCountersRole(), ui::QELColors::textSecondary(), false); }

}  // namespace

PlayerOutputTestSettings::PlayerOutputTestSettings(const PlayerContentIntents& intents, QWidget* parent)
    : QWidget(parent), intents_(intents) {
  setObjectName("player.output-test");
  auto* column = paneColumn(this);
  column->addWidget(new ui::SettingRow(ui::qtText(kTestPatternRowLabel), [this] {
    pattern_ = MenuPicker::over<capture::OutputTestPattern>(
        ui::qtText(kTestPatternRowLabel), outputTestPatternOptions(),
        {[this] { return state_.outputTestPattern; },
         [this](capture::OutputTestPattern value) { choose(intents_.setOutputTestPattern, value); }});
    return pattern_;
  }));
  column->addWidget(new ui::SettingRow(ui::qtText(kTestAudioRowLabel), [this] {
    audio_ = MenuPicker::over<capture::OutputTestAudio>(
        ui::qtText(kTestAudioRowLabel), outputTestAudioOptions(),
        {[this] { return state_.outputTestAudio; },
         [this](capture::OutputTestAudio value) { choose(intents_.setOutputTestAudio, value); }});
    return audio_;
  }));
  column->addWidget(new ui::SettingRow(ui::qtText(kTestHDRRowLabel), [this] {
    hdr_ = MenuPicker::over<capture::OutputTestHDR>(
        ui::qtText(kTestHDRRowLabel), outputTestHDROptions(),
        {[this] { return state_.outputTestHDR; },
         [this](capture::OutputTestHDR value) { choose(intents_.setOutputTestHDR, value); }});
    return hdr_;
  }));
  send_ = new ui::QELToggle(
      {[this] { return state_.isOutputTestActive; },
       [this](bool on) { PlayerContentIntents::call(on ? intents_.startOutputTest : intents_.stopOutputTest); }},
      ui::qtText(kSendTestSignalLabel));
  column->addWidget(send_);
  counters_ = countersText();
  counters_->setObjectName("player.output-test.counters");
  column->addWidget(counters_);
  apply(state_);
}

template <class Value>
void PlayerOutputTestSettings::choose(const std::function<void(Value)>& publish, Value value) {
  PlayerContentIntents::call(publish, value);
  // The generator reads its choices when it starts.
  if (!state_.isOutputTestActive) return;
  PlayerContentIntents::call(intents_.stopOutputTest);
  PlayerContentIntents::call(intents_.startOutputTest);
}

void PlayerOutputTestSettings::apply(const PlayerUiState& state) {
  state_ = state;
  pattern_->apply();
  audio_->apply();
  hdr_->apply();
  send_->apply();
  counters_->setVisible(state.isOutputTestActive);
  counters_->apply(QString::fromStdString(deckLinkFrameCounters(state.outputTestStats)));
}

PlayerDeckLinkOutputPane::PlayerDeckLinkOutputPane(const PlayerContentIntents& intents, PlayerContentState& content,
                                                   QWidget* parent)
    : QWidget(parent), intents_(intents) {
  setObjectName("player.decklink-output");
  auto* column = paneColumn(this);

  column->addWidget(new ui::SettingRow(ui::qtText(kDeviceRowLabel), [this] {
    auto* device = new QWidget;
    auto* line = new QHBoxLayout(device);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    noDevice_ = captionText(noDeviceRole(), ui::QELColors::textTertiary(), false);
    noDevice_->apply(ui::qtText(kNoDeviceText));
    line->addWidget(noDevice_, 0, Qt::AlignRight | Qt::AlignVCenter);
    devicePicker_ = taggedMenuPicker(
        ui::qtText(kDeviceRowLabel),
        {[this] { return state_.selectedDeckLinkDeviceIndex; },
         [this](std::int64_t index) { PlayerContentIntents::call(intents_.selectDeckLinkDevice, index); }});
    line->addWidget(devicePicker_, 0, Qt::AlignHCenter);
    return device;
  }));

  // The switch only asks; the snapshot says whether the output runs.
  output_ =
      new ui::QELToggle({[this] { return state_.isDeckLinkOutputEnabled; },
                         [this](bool on) {
                           PlayerContentIntents::call(on ? intents_.enableDeckLinkOutput : intents_.stopDeckLinkOutput);
                         }},
                        ui::qtText(kOutputSwitchLabel));
  column->addWidget(output_);

  status_ = new OutputStatusLine({}, OutputStatusState::off);
  column->addWidget(status_);

  advanced_ = new OutputDisclosure(ui::qtText(kAdvancedTitle),
                                   {[&content] { return content.blackmagicAdvancedExpanded(); },
                                    [&content](bool expanded) { content.setBlackmagicAdvancedExpanded(expanded); }},
                                   {}, OutputStatusState::off, true,
                                   [this] { return QList<QWidget*>{makeAdvancedSettings()}; });
  column->addWidget(advanced_);
  apply(state_);
}

QWidget* PlayerDeckLinkOutputPane::makeAdvancedSettings() {
  advancedSettings_ = new QWidget;
  advancedSettings_->setObjectName("player.decklink-advanced");
  auto* column = paneColumn(advancedSettings_);

  formatRow_ = new ui::SettingRow(ui::qtText(kFormatRowLabel), [this] {
    formatPicker_ = taggedMenuPicker(ui::qtText(kFormatRowLabel),
                                     {[this] { return deckLinkFormatSelection(state_); },
                                      [this](std::int64_t index) {
                                        if (index == kAutomaticTag) {
                                          PlayerContentIntents::call(intents_.enableDeckLinkAutoConfig);
                                        } else if (index >= 0) {
                                          PlayerContentIntents::call(intents_.selectDisplayMode, index);
                                        }
                                      }});
    return formatPicker_;
  });
  column->addWidget(formatRow_);
  pixelFormatRow_ = new ui::SettingRow(ui::qtText(kPixelFormatRowLabel), [this] {
    pixelFormatPicker_ =
        taggedMenuPicker(ui::qtText(kPixelFormatRowLabel),
                         {[this] { return deckLinkPixelFormatSelection(state_); },
                          [this](std::int64_t format) {
                            if (format == kAutomaticTag) {
                              PlayerContentIntents::call(intents_.enableDeckLinkAutoConfig);
                            } else {
                              PlayerContentIntents::call(intents_.selectPixelFormat, static_cast<std::int32_t>(format));
                            }
                          }});
    return pixelFormatPicker_;
  });
  column->addWidget(pixelFormatRow_);
  rgbNote_ = noteText(kRGBNote);
  column->addWidget(rgbNote_);
  connectionRow_ = new ui::SettingRow(ui::qtText(kConnectionRowLabel), [this] {
    connectionPicker_ = taggedMenuPicker(
        ui::qtText(kConnectionRowLabel),
        {[this] { return state_.selectedVideoConnection; },
         [this](std::int64_t connection) { PlayerContentIntents::call(intents_.selectVideoConnection, connection); }});
    return connectionPicker_;
  });
  column->addWidget(connectionRow_);

  column->addWidget(new ui::SettingRow(ui::qtText(kOutputColourRowLabel), [this] {
    colourTarget_ = new OutputColorTargetPicker(intents_);
    return colourTarget_;
  }));

  hdr_ =
      new ui::QELToggle({[this] { return deckLinkPaneLayout(state_).hdrSwitchOn; },
                         [this](bool enabled) { PlayerContentIntents::call(intents_.setDeckLinkHDREnabled, enabled); }},
                        ui::qtText(kHDRMetadataLabel));
  column->addWidget(hdr_);

  sdrOnlyNote_ = noteText(kSDROnlyNote);
  column->addWidget(sdrOnlyNote_);

  framesRow_ = new ui::SettingRow(ui::qtText(kFramesRowLabel), [this] {
    frames_ = countersText();
    return frames_;
  });
  column->addWidget(framesRow_);

  refresh_ = new ui::KitButton(ui::qtText(kRefreshDevicesTitle), ui::QELButtonStyleKind::plain);
  refresh_->setObjectName("player.decklink.refresh");
  connect(refresh_, &QAbstractButton::clicked, this,
          [this] { PlayerContentIntents::call(intents_.refreshDeckLinkDevices); });
  column->addWidget(refresh_, 0, Qt::AlignLeading);

  testSettings_ = new PlayerOutputTestSettings(intents_);
  column->addWidget(testSettings_);
  return advancedSettings_;
}

void PlayerDeckLinkOutputPane::apply(const PlayerUiState& state) {
  state_ = state;
  const DeckLinkPaneLayout layout = deckLinkPaneLayout(state);
  const OutputPaneStatus status = deckLinkOutputStatus(state);

  noDevice_->setVisible(!layout.hasDevices);
  devicePicker_->setVisible(layout.hasDevices);
  setTaggedItems(*devicePicker_, deckLinkDeviceMenu(state.deckLinkOutputDevices));
  output_->setVisible(layout.showsOutputSwitch);
  output_->apply();
  status_->apply(QString::fromStdString(status.detail), status.state);
  advanced_->apply({}, OutputStatusState::off);

  formatRow_->setVisible(layout.showsFormatRows);
  setTaggedItems(*formatPicker_, deckLinkFormatMenu(state.deckLinkDisplayModes));
  pixelFormatRow_->setVisible(layout.showsFormatRows);
  setTaggedItems(*pixelFormatPicker_, deckLinkPixelFormatMenu(state.selectedVideoConnection));
  rgbNote_->setVisible(layout.showsRGBNote);
  connectionRow_->setVisible(layout.showsConnectionRow);
  setTaggedItems(*connectionPicker_, deckLinkConnectionMenu(state.deckLinkConnections));
  colourTarget_->apply(state);
  hdr_->apply();
  hdr_->setEnabled(layout.hdrSwitchEnabled);
  sdrOnlyNote_->setVisible(layout.showsSDROnlyNote);
  framesRow_->setVisible(layout.showsFrames);
  frames_->apply(QString::fromStdString(app::deckLinkFrameCounters(state.deckLinkOutputStats)));
  testSettings_->setVisible(layout.showsTestSettings);
  testSettings_->apply(state);
}

}  // namespace qel::app
