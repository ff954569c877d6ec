/*
 * Builds the settings rows once, in the constructor, and afterwards only restates them from the
 * bridge's latest snapshot. A click posts an intent and leaves the selection alone; the new state
 * shows when the bridge reports a change and apply() runs. Buttons are tied to values by position:
 * choiceRows_ keeps each row's buttons under its label, in the order of the value array they were
 * made from. The scale row is handled apart by applyScale(), because its choices depend on the
 * signal's transfer tag, which units_ supplies.
 */
#include "app/widgets/scopes/player_scope_settings_desktop.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>
#include <array>

#include "app/scopes/player_scope_settings_model.hpp"
#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "ui/kit/kit_button.hpp"
#include "ui/kit/qel_toggle.hpp"
#include "ui/kit/selectable_button.hpp"
#include "ui/kit/setting_row.hpp"

namespace qel::app {

namespace {

using Settings = PlayerScopeSettingsModel;
// The order of these arrays is both the order of the buttons and the key by which apply() and
// applyScale() match button i to value i.
constexpr std::array kScales{color::VideoScopeScale::nits, color::VideoScopeScale::percent,
                             color::VideoScopeScale::code};
constexpr std::array kDetails{color::VideoScopeDetail::normal, color::VideoScopeDetail::high};
constexpr std::array kTraces{color::VideoScopeTrace::low, color::VideoScopeTrace::normal,
                             color::VideoScopeTrace::high};
constexpr std::array kGamuts{color::VideoScopeGamut::rec709, color::VideoScopeGamut::p3,
                             color::VideoScopeGamut::rec2020};

QString labelText(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

PlayerScopeSettingsDesktop::PlayerScopeSettingsDesktop(UiStateBridge& store,
                                                       std::shared_ptr<const ScopeStoreIntents> intents,
                                                       std::function<void()> popOut, QWidget* parent)
    : QWidget(parent),
      store_(store),
      intents_(std::move(intents)),
      popOut_(std::move(popOut)),
      units_([this](std::optional<color::ScopeTransferTag> tag) { applyScale(tag); }) {
  setObjectName("player.scopes.settings");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);

  toggle_ = new ui::QELToggle(ui::Binding<bool>(
                                  [this] { return store_.latest() && store_.latest()->scopes.enabled; },
                                  [this](bool on) {
                                    if (intents_ && intents_->setEnabled) intents_->setEnabled(on);
                                  }),
                              "Scopes");
  rows_.push_back(toggle_);

  popOutButton_ = new ui::KitButton("Pop out", ui::QELButtonStyle{});
  connect(popOutButton_, &QAbstractButton::clicked, this, [this] {
    if (popOut_) popOut_();
  });
  // The row's function hands over the member, so the button has to be made before the row.
  windowRow_ = new ui::SettingRow("Window", [this] { return popOutButton_; });
  rows_.push_back(windowRow_);

  // Makes the click action for one value: post(&ScopeStoreIntents::setDetail, detail) gives a
  // function that calls setDetail(detail). Intents are looked up at the click, and a missing set
  // or an unset member makes the click do nothing.
  const auto post = [this](auto member, auto value) {
    return [this, member, value] {
      if (intents_ && (*intents_).*member) ((*intents_).*member)(value);
    };
  };
  std::vector<std::pair<QString, std::function<void()>>> counts;
  for (int count = 1; count <= 4; ++count) counts.emplace_back(QString::number(count), [this, count] {
    // The selected count again changes nothing.
    if (store_.latest() && store_.latest()->scopes.desktopCount == count) return;
    // With no snapshot there is no count to compare with, so the click is sent.
    if (intents_ && intents_->setCount) intents_->setCount(count);
  });
  rows_.push_back(addChoiceRow("Shown", std::move(counts)));
  std::vector<std::pair<QString, std::function<void()>>> scales, details, traces, gamuts;
  for (const auto scale : kScales) scales.emplace_back(labelText(Settings::label(scale)), post(&ScopeStoreIntents::setScale, scale));
  for (const auto detail : kDetails)
    details.emplace_back(labelText(Settings::label(detail)), post(&ScopeStoreIntents::setDetail, detail));
  for (const auto trace : kTraces) traces.emplace_back(labelText(Settings::label(trace)), post(&ScopeStoreIntents::setTrace, trace));
  // Guides are a set, so a click posts a toggle for its own gamut and several buttons can be
  // selected at once.
  for (const auto gamut : kGamuts)
    gamuts.emplace_back(labelText(Settings::label(gamut)), post(&ScopeStoreIntents::toggleGuide, gamut));
  rows_.push_back(addChoiceRow("Scale", std::move(scales)));
  rows_.push_back(addChoiceRow("Detail", std::move(details)));
  rows_.push_back(addChoiceRow("Trace", std::move(traces)));
  rows_.push_back(addChoiceRow("Gamut guides", std::move(gamuts)));

  resetButton_ = new ui::KitButton("Reset", ui::QELButtonStyle{});
  connect(resetButton_, &QAbstractButton::clicked, this, [this] {
    if (intents_ && intents_->resetLight) intents_->resetLight();
  });
  rows_.push_back(new ui::SettingRow("Measured light", [this] { return resetButton_; }));

  // The rows were made without a parent; adding them to this widget's layout makes them its
  // children, which are deleted with it.
  for (QWidget* row : rows_) column->addWidget(row);
  connect(&store_, &UiStateBridge::changed, this, [this] { apply(); });
  // Has to come after the rows are built, since it uses the toggle, the window row and the pop-out
  // button directly.
  apply();
}

PlayerScopeSettingsDesktop::~PlayerScopeSettingsDesktop() = default;

std::vector<QWidget*> PlayerScopeSettingsDesktop::rows() const { return rows_; }

// The label is the key, so it must match the text given to addChoiceRow(); an unknown one gives an
// empty list, and the loops over it then do nothing.
std::vector<ui::SelectableButton*> PlayerScopeSettingsDesktop::choices(const QString& label) const {
  for (const auto& [name, buttons] : choiceRows_)
    if (name == label) return buttons;
  return {};
}

ui::SettingRow* PlayerScopeSettingsDesktop::addChoiceRow(
    const QString& label, std::vector<std::pair<QString, std::function<void()>>> choices) {
  std::vector<ui::SelectableButton*> buttons;
  // The function borrows `choices` and `buttons` by reference, so the row has to call it while it
  // is being constructed: `buttons` is moved away right after.
  auto* row = new ui::SettingRow(label, [&] {
    auto* frame = new QWidget;
    frame->setFixedWidth(kChoiceWidth);
    auto* line = new QHBoxLayout(frame);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(kChoiceSpacing);
    // Equal stretches on both sides centre the buttons. A hidden button takes no room in the
    // layout, so those left stay centred.
    line->addStretch(1);
    for (auto& [title, action] : choices) {
      auto* button = new ui::SelectableButton(title, false, false, std::move(action));
      line->addWidget(button, 0, Qt::AlignVCenter);
      buttons.push_back(button);
    }
    line->addStretch(1);
    return frame;
  });
  choiceRows_.emplace_back(label, std::move(buttons));
  return row;
}

void PlayerScopeSettingsDesktop::apply() {
  const auto& state = store_.latest();
  // Without a snapshot the controls show the defaults of an empty one.
  const PlayerScopeStore::Snapshot store = state ? state->scopes : PlayerScopeStore::Snapshot{};
  toggle_->apply();
  windowRow_->setVisible(store.enabled);
  popOutButton_->apply(store.popOutOwner ? "Return to player" : "Pop out");
  // Selects by position, within the shorter of the two lists, and keeps each button's label. A
  // stored count of 3 selects only the third button of "Shown".
  const auto select = [this](const QString& label, auto values, auto selected) {
    const auto buttons = choices(label);
    for (std::size_t i = 0; i < buttons.size() && i < values.size(); ++i)
      buttons[i]->apply(buttons[i]->label(), selected(values[i]), false);
  };
  select("Shown", std::array{1, 2, 3, 4}, [&](int count) { return store.desktopCount == count; });
  select("Detail", kDetails, [&](auto detail) { return store.detail == detail; });
  select("Trace", kTraces, [&](auto trace) { return store.trace == trace; });
  select("Gamut guides", kGamuts, [&](auto gamut) { return store.guides.contains(gamut); });
  // The feed goes in first so that current() reflects it. Calling applyScale() here as well picks
  // up a changed stored scale even when the tag is the same.
  units_.update(state ? state->scopeFeed : PlayerScopeFeed::Snapshot{});
  applyScale(units_.current());
}

void PlayerScopeSettingsDesktop::applyScale(std::optional<color::ScopeTransferTag> tag) {
  // Read again rather than passed in, because units_ also calls this outside apply().
  const auto& state = store_.latest();
  const color::VideoScopeScale stored = state ? state->scopes.scale : color::VideoScopeScale::percent;
  const auto offered = Settings::scaleChoices(tag);
  // The highlight follows the scale chosen for this tag, not the raw stored one; nothing is
  // posted, so the stored scale stays as it is.
  const color::VideoScopeScale selected = Settings::selectedScale(stored, tag);
  const auto buttons = choices("Scale");
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // Hidden buttons stay in the list, so the index still matches kScales.
    const bool shown = std::ranges::find(offered, kScales[i]) != offered.end();
    buttons[i]->setVisible(shown);
    buttons[i]->apply(buttons[i]->label(), kScales[i] == selected, false);
  }
}

}  // namespace qel::app
