/*
 * Shows the NDI output controls and rebuilds their state from each snapshot. The controls read
 * state_ through getters and send edits through the intents, so state_ changes only in apply().
 * Whether the runtime is available picks between two faces: the switch with the advanced settings,
 * or the button that looks for the runtime again. The advanced widgets are made by
 * makeAdvancedSettings(), called back from the disclosure, and apply() then updates them along
 * with the rest.
 */
#include "app/widgets/player_ndi_output_pane.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "app/widgets/menu_picker.hpp"
#include "app/widgets/output_status_views.hpp"
#include "app/widgets/player_colour_settings.hpp"
#include "app/widgets/player_content_view.hpp"
#include "app/widgets/tagged_menu.hpp"
#include "app/window/ndi_output_pane_rules.hpp"
#include "app/window/player_content_state.hpp"
#include "ui/kit/desktop_text_field.hpp"
#include "ui/kit/kit_button.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/qel_toggle.hpp"
#include "ui/kit/setting_row.hpp"
#include "ui/kit/qt_text.hpp"

namespace qel::app {

namespace {

// Builds the menu entries for the levels allowed at present. Each entry's tag is the option's enum
// value as an integer, which the picker's setter casts back to PlayerOutputDataLevels.
std::vector<TaggedMenuItem> levelItems(bool outputIsSDR) {
  std::vector<TaggedMenuItem> items;
  for (const auto& option : ndiOutputDataLevelOptions(outputIsSDR))
    items.push_back({std::string(option.label), static_cast<std::int64_t>(option.value), false});
  return items;
}

}  // namespace

// Gives the field a fixed size and adds padding at the left and right only. The box is therefore
// wider than the field by twice the padding and exactly as high.
NdiSourceNameBox::NdiSourceNameBox(QWidget* field, QWidget* parent) : QWidget(parent) {
  auto* padding = new QHBoxLayout(this);
  padding->setContentsMargins(kSourceNameFieldPadding, 0, kSourceNameFieldPadding, 0);
  padding->setSpacing(0);
  field->setFixedSize(kSourceNameFieldWidth, kSourceNameFieldHeight);
  padding->addWidget(field);
  setFixedSize(kSourceNameFieldWidth + 2 * kSourceNameFieldPadding, kSourceNameFieldHeight);
}

void NdiSourceNameBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  // The line fills the last pixel row: in a box 24 pixels high that is y = 23.
  painter.fillRect(QRect(0, height() - 1, width(), 1), ui::toQColor(ui::srgbWhite(0.18)));
}

PlayerNDIOutputPane::PlayerNDIOutputPane(const PlayerContentIntents& intents, PlayerContentState& content,
                                         QWidget* parent)
    : QWidget(parent), intents_(intents) {
  setObjectName("player.ndi-output");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kNdiPaneSpacing);

  // The switch only asks: a refused start leaves the snapshot, and so the
  // switch, off.
  output_ = new ui::QELToggle(
      {[this] { return state_.isNDIOutputEnabled; },
       [this](bool on) { PlayerContentIntents::call(on ? intents_.applyNDIOutputEnabled : intents_.stopNDIOutput); }},
      "Output");
  column->addWidget(output_);
  checkAgain_ = new ui::KitButton(ui::qtText(kCheckAgainTitle), ui::QELButtonStyleKind::plain);
  checkAgain_->setObjectName("player.ndi.check-again");
  connect(checkAgain_, &QAbstractButton::clicked, this,
          [this] { PlayerContentIntents::call(intents_.refreshNDIRuntime); });
  column->addWidget(checkAgain_, 0, Qt::AlignLeading);

  status_ = new OutputStatusLine({}, OutputStatusState::off);
  column->addWidget(status_);

  // The open or closed state lives in the content state, not in this pane, so the getter and
  // setter capture `content` directly. The builder must have run before apply() below, which uses
  // the widgets it creates without checking them.
  advanced_ = new OutputDisclosure("Advanced",
                                   {[&content] { return content.ndiAdvancedExpanded(); },
                                    [&content](bool expanded) { content.setNdiAdvancedExpanded(expanded); }},
                                   {}, OutputStatusState::off, true,
                                   [this] { return QList<QWidget*>{makeAdvancedSettings()}; });
  column->addWidget(advanced_);
  apply(state_);
}

// Creates the three setting rows and fills name_, levelsRow_, levels_ and colourTarget_. It runs
// as the disclosure's content builder, not as a direct call from the constructor.
QWidget* PlayerNDIOutputPane::makeAdvancedSettings() {
  advancedSettings_ = new QWidget;
  advancedSettings_->setObjectName("player.ndi-advanced");
  auto* column = new QVBoxLayout(advancedSettings_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kNdiPaneSpacing);

  column->addWidget(new ui::SettingRow(ui::qtText(kSourceNameRowLabel), [this] {
    name_ = new ui::DesktopTextField(
        {[this] { return state_.ndiOutputName; },
         [this](ui::EditedText text) { PlayerContentIntents::call(intents_.setNdiOutputName, std::move(text)); }},
        ui::qtText(kSourceNamePlaceholder), false, kSourceNameFont);
    name_->setAccessibleName(ui::qtText(kSourceNameRowLabel));
    return new NdiSourceNameBox(name_);
  }));

  // The picker starts without entries; apply() supplies them, because they depend on the
  // snapshot's output colour.
  levelsRow_ = new ui::SettingRow(ui::qtText(kDataLevelsRowLabel), [this] {
    levels_ = taggedMenuPicker(
        ui::qtText(kDataLevelsRowLabel),
        {[this] {
           // Maps the stored level for display only. Nothing is sent from the getter, so showing a
           // substitute does not overwrite the stored choice.
           return static_cast<std::int64_t>(ndiShownDataLevels(state_.ndiOutputDataLevels, state_.outputIsSDR));
         },
         [this](std::int64_t levels) {
           PlayerContentIntents::call(intents_.setNdiOutputDataLevels, static_cast<PlayerOutputDataLevels>(levels));
         }});
    return levels_;
  });
  levelsRow_->setToolTip(ui::qtText(kDataLevelsHelp));
  column->addWidget(levelsRow_);

  column->addWidget(new ui::SettingRow("Output colour space", [this] {
    colourTarget_ = new OutputColorTargetPicker(intents_);
    return colourTarget_;
  }));
  return advancedSettings_;
}

// Takes over the snapshot first, because the getters behind output_, name_ and levels_ read
// state_. Visibility follows the runtime, while editing of the name follows whether the output is
// enabled.
void PlayerNDIOutputPane::apply(const PlayerUiState& state) {
  state_ = state;
  const OutputPaneStatus status = ndiOutputStatus(state);
  const bool available = state.ndiRuntimeAvailable;

  output_->setVisible(available);
  output_->apply();
  checkAgain_->setVisible(!available);
  status_->apply(QString::fromStdString(status.detail), status.state);
  advanced_->setVisible(available);
  // The nested disclosure gets no summary and a constant off state; the pane's real status is on
  // the line above it.
  advanced_->apply({}, OutputStatusState::off);

  // The advanced widgets are updated even while the runtime is missing and their disclosure is
  // hidden, so they are current when it is shown again.
  name_->apply();
  // The running source keeps the name it started with.
  name_->setEnabled(!state.isNDIOutputEnabled);
  name_->setToolTip(state.isNDIOutputEnabled ? ui::qtText(kSourceNameLockedHelp) : QString());
  // The options follow the output colour as each snapshot has it, so "Full"
  // leaves as soon as the outputs carry HDR.
  setTaggedItems(*levels_, levelItems(state.outputIsSDR));
  colourTarget_->apply(state);
}

}  // namespace qel::app
