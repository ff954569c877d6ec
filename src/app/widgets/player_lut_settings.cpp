/*
 * Builds the look-up table controls once, then keeps them in step with each snapshot. The switch
 * and the scope picker read the stored snapshot through getters and send changes out through the
 * intents; nothing here writes the snapshot except apply(). Whether a table is loaded is judged by
 * one thing, the presence of lutName, and that decides what is enabled, dimmed or hidden. Loading
 * goes from the button through the file chooser to the loadLUT intent.
 */
#include "app/widgets/player_lut_settings.hpp"

#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "app/widgets/file_chooser.hpp"
#include "app/widgets/menu_picker.hpp"
#include "app/widgets/plain_content_button.hpp"
#include "app/widgets/player_content_view.hpp"
#include "app/window/colour_settings_rules.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/kit_surface.hpp"
#include "ui/kit/qel_toggle.hpp"
#include "ui/kit/setting_row.hpp"
#include "ui/kit/qt_text.hpp"

namespace qel::app {

namespace {}  // namespace

PlayerLUTSettings::PlayerLUTSettings(const PlayerContentIntents& intents, std::shared_ptr<FileChooser> chooser,
                                     QWidget* parent)
    : QWidget(parent), intents_(intents), chooser_(std::move(chooser)) {
  setObjectName("player.lut-settings");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kLUTSectionSpacing);

  // Without a table the switch is disabled, so it cannot be turned on.
  toggle_ = new ui::QELToggle({[this] { return state_.lutEnabled; },
                               [this](bool enabled) { PlayerContentIntents::call(intents_.setLUTEnabled, enabled); }},
                              ui::qtText(kLUTSwitchLabel));
  // The widget takes ownership of the effect. The pointer is kept because apply() changes the
  // opacity with each snapshot.
  dimming_ = new QGraphicsOpacityEffect(toggle_);
  toggle_->setGraphicsEffect(dimming_);
  column->addWidget(toggle_);

  activeRow_ = new ui::SettingRow(ui::qtText(kActiveLUTLabel), [this] {
    activeName_ = new ui::KitLabel;
    activeName_->setTextRole(activeLUTRole());
    activeName_->setInspectorColor({ui::QELColors::textSecondary(), ui::QELColors::textSecondary()});
    return activeName_;
  });
  column->addWidget(activeRow_);
  scopeRow_ = new ui::SettingRow(ui::qtText(kLUTScopeLabel), [this] {
    scopePicker_ = MenuPicker::over<PlayerLUTScope>(
        ui::qtText(kLUTScopeLabel), lutScopeOptions(),
        {[this] { return state_.lutScope; },
         [this](PlayerLUTScope scope) { PlayerContentIntents::call(intents_.setLUTScope, scope); }});
    return scopePicker_;
  });
  column->addWidget(scopeRow_);

  auto* loadLabel = new QLabel(ui::qtText(kLoadLUTTitle));
  loadLabel->setTextFormat(Qt::PlainText);
  load_ = new PlainContentButton(ui::qtText(kLoadLUTTitle), ui::outlineSurface(loadLabel), [this] { loadLUT(); });
  load_->setObjectName("player.lut.load");
  column->addWidget(load_, 0, Qt::AlignHCenter);

  auto* clearLabel = new ui::KitLabel(ui::qtText(kClearLUTTitle));
  clearLabel->setTextRole(clearLUTRole());
  clearLabel->setInspectorColor(clearLUTColor());
  clear_ = new PlainContentButton(ui::qtText(kClearLUTTitle), clearLabel,
                                  [this] { PlayerContentIntents::call(intents_.clearLUT); });
  clear_->setObjectName("player.lut.clear");
  column->addWidget(clear_, 0, Qt::AlignHCenter);
  // Brings the fresh controls to the default snapshot. apply() uses activeName_ and scopePicker_,
  // which are set only inside the two rows' content builders, so both rows must have built their
  // content by now.
  apply(state_);
}

// Stores the snapshot before touching any control, because the getters of the switch and the scope
// picker read state_ and not the argument.
void PlayerLUTSettings::apply(const PlayerUiState& state) {
  state_ = state;
  const bool loaded = state.lutName.has_value();
  toggle_->apply();
  toggle_->setEnabled(loaded);
  dimming_->setOpacity(loaded ? 1.0 : kDisabledLUTSwitchOpacity);
  activeRow_->setVisible(loaded);
  activeName_->apply(QString::fromStdString(activeLUTText(state.lutName)));
  scopeRow_->setVisible(loaded);
  scopePicker_->apply();
  clear_->setVisible(loaded);
}

// Runs the chooser and forwards the path. Without a chooser the button does nothing. The displayed
// name is not touched here: it changes when a snapshot with a new lutName arrives.
void PlayerLUTSettings::loadLUT() {
  if (!chooser_) return;
  const auto path = chooser_->chooseFile(*this, "Load LUT");
  if (!path) return;
  PlayerContentIntents::call(intents_.loadLUT, *path);
}

}  // namespace qel::app
