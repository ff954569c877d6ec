/*
 * Binds three small groups of colour controls to the player's state. Each widget keeps its own
 * copy of the values it shows, and its controls read that copy through getter lambdas whenever
 * they are applied. Data flows one way round: apply() stores the new values and then tells the
 * controls to read them, while a user's choice goes out through an intent and leaves the stored
 * copy as it was until the next apply().
 */
#include "app/widgets/player_colour_settings.hpp"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "app/widgets/menu_picker.hpp"
#include "app/widgets/player_content_view.hpp"
#include "app/window/colour_settings_rules.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/qel_toggle.hpp"
#include "ui/kit/setting_row.hpp"
#include "ui/kit/qt_text.hpp"

namespace qel::app {

namespace {

// The system footnote size.
constexpr int kFootnotePixelSize = 10;

// Constructing the layout with `owner` installs it there, so this can run only once per widget.
// Callers add their children to the returned layout, which the owner then deletes with itself.
QVBoxLayout* colourColumn(QWidget* owner, int spacing, Qt::Alignment alignment) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  layout->setAlignment(alignment);
  return layout;
}

}  // namespace

OutputColorTargetPicker::OutputColorTargetPicker(const PlayerContentIntents& intents, QWidget* parent)
    : QWidget(parent) {
  picker_ =
      MenuPicker::over<PlayerOutputColorTarget>("Output colour space", outputColorTargetOptions(),
                                                {[this] { return target_; },
                                                 [&intents](PlayerOutputColorTarget target) {
                                                   PlayerContentIntents::call(intents.setOutputColorTarget, target);
                                                 }});
  // picker_ is made without a parent; adding it to the installed layout reparents it to this
  // widget, which owns it from then on.
  colourColumn(this, 0, Qt::AlignHCenter)->addWidget(picker_, 0, Qt::AlignHCenter);
}

// target_ is written first because picker_->apply() reads it back through the getter given in the
// constructor.
void OutputColorTargetPicker::apply(const PlayerUiState& state) {
  target_ = state.outputColorTarget;
  picker_->apply();
}

// The two row builders fill source_, levels_ and detected_ as they run, and both capture `intents`
// by reference, so it must outlive this widget.
PlayerSourceColorSettings::PlayerSourceColorSettings(const PlayerContentIntents& intents, QWidget* parent)
    : QWidget(parent) {
  setObjectName("player.source-colour");
  auto* stack = colourColumn(this, kSourceColourSpacing, Qt::AlignHCenter);
  stack->addWidget(new ui::SettingRow("Source metadata", [this, &intents] {
    source_ = MenuPicker::over<media::PlayerColorSourceOverride>("Source metadata", sourceOverrideOptions(),
                                                                 {[this] { return state_.colorSourceOverride; },
                                                                  [&intents](media::PlayerColorSourceOverride value) {
                                                                    PlayerContentIntents::call(
                                                                        intents.setColorSourceOverride, value);
                                                                  }});
    return source_;
  }));
  stack->addWidget(new ui::SettingRow("Input data levels", [this, &intents] {
    // A row takes one trailing widget, so the picker and the detected-range line under it share
    // this container.
    auto* levels = new QWidget;
    auto* trailing = colourColumn(levels, kInputLevelsSpacing, Qt::AlignRight);
    levels_ = MenuPicker::over<color::InputDataLevels>(
        "Input data levels", inputDataLevelOptions(),
        {[this] { return state_.inputDataLevels; },
         [&intents](color::InputDataLevels value) { PlayerContentIntents::call(intents.setInputDataLevels, value); }});
    trailing->addWidget(levels_, 0, Qt::AlignRight);
    detected_ = new QLabel;
    // Plain text keeps QLabel from guessing the format and reading a detected value as markup.
    detected_->setTextFormat(Qt::PlainText);
    detected_->setFont(ui::toQFont(ui::systemFont(kFootnotePixelSize)));
    QPalette secondary = detected_->palette();
    secondary.setColor(QPalette::WindowText, ui::toQColor(ui::QELColors::textSecondary()));
    detected_->setPalette(secondary);
    trailing->addWidget(detected_, 0, Qt::AlignRight);
    return levels;
  }));
  // Comes after both rows because apply() dereferences all three pointers. Passing state_ itself
  // makes the assignment there a self-assignment, so the defaults are shown.
  apply(state_);
}

void PlayerSourceColorSettings::apply(const PlayerUiState& state) {
  state_ = state;
  source_->apply();
  levels_->apply();
  const auto detected = detectedInputRangeText(state.detectedInputDataRange);
  // Without a detected range the label is hidden and keeps its last text, which is replaced before
  // it can be seen again.
  detected_->setVisible(detected.has_value());
  if (detected) detected_->setText(QString::fromStdString(*detected));
}

PlayerViewerColorSettings::PlayerViewerColorSettings(const PlayerContentIntents& intents, QWidget* parent)
    : QWidget(parent) {
  setObjectName("player.viewer-colour");
  auto* stack = colourColumn(this, 0, {});
  // Both toggles copy `send`, since this local is gone once the constructor returns; the `intents`
  // reference inside it must stay valid.
  const auto send = [&intents](media::ViewerColorProfile profile) {
    PlayerContentIntents::call(intents.setViewerColorProfile, profile);
  };
  displayProfile_ = new ui::QELToggle({[this] { return viewerProfileSwitches(profile_).useDisplayProfile; },
                                       [send](bool on) { send(profileForDisplayProfileSwitch(on)); }},
                                      ui::qtText(kUseDisplayProfileLabel));
  displayProfile_->setToolTip(ui::qtText(kUseDisplayProfileHelp));
  sRGBPreview_ = new ui::QELToggle({[this] { return viewerProfileSwitches(profile_).sRGBPreview; },
                                    [send](bool on) { send(profileForSRGBPreviewSwitch(on)); }},
                                   ui::qtText(kSRGBPreviewLabel));
  sRGBPreview_->setToolTip(ui::qtText(kSRGBPreviewHelp));
  stack->addWidget(displayProfile_);
  stack->addWidget(sRGBPreview_);
  // A default snapshot gives both switches and the enabled state a defined start before real data
  // comes.
  apply({});
}

// Both switches are derived from the one stored profile, so profile_ has to change before either
// of them is applied; turning one switch can therefore change how the other one looks.
void PlayerViewerColorSettings::apply(const PlayerUiState& state) {
  profile_ = state.viewerColorProfile;
  displayProfile_->apply();
  sRGBPreview_->apply();
  sRGBPreview_->setEnabled(viewerProfileSwitches(profile_).sRGBPreviewEnabled);
}

}  // namespace qel::app
