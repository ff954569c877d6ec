// The scopes' settings in the inspector's "Scopes" section, in this order:
// the "Scopes" toggle, "Window" (only while the scopes are on: "Pop out" or
// "Return to player"), "Shown" 1 to 4, "Scale" (nits only for a PQ signal),
// "Detail", "Trace", "Gamut guides" (any set, none included) and "Measured
// light" with its "Reset". Choice buttons sit 4 apart, centred in 200.
//
// The pane keeps no state: it re-reads the bridge's latest snapshot on
// every notice, and every control posts its edit through the store's
// intents (the Window button runs the host's pop-out).
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "app/scopes/scope_store_intents.hpp"
#include "app/scopes/scope_units_setting.hpp"

namespace qel::ui {
class KitButton;
class QELToggle;
class SelectableButton;
class SettingRow;
}  // namespace qel::ui

namespace qel::app {

class UiStateBridge;

class PlayerScopeSettingsDesktop : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kChoiceSpacing = 4;
  static constexpr int kChoiceWidth = 200;

  PlayerScopeSettingsDesktop(UiStateBridge& store, std::shared_ptr<const ScopeStoreIntents> intents,
                             std::function<void()> popOut, QWidget* parent = nullptr);
  ~PlayerScopeSettingsDesktop() override;

  ui::QELToggle& scopesToggle() const { return *toggle_; }
  ui::SettingRow& windowRow() const { return *windowRow_; }
  ui::KitButton& popOutButton() const { return *popOutButton_; }
  ui::KitButton& resetButton() const { return *resetButton_; }
  // The rows in order, the toggle first; hidden rows included.
  std::vector<QWidget*> rows() const;
  // The choice buttons of the row labelled `label`, shown or not.
  std::vector<ui::SelectableButton*> choices(const QString& label) const;

 private:
  struct ChoiceRow;
  ui::SettingRow* addChoiceRow(const QString& label, std::vector<std::pair<QString, std::function<void()>>> choices);
  void apply();
  void applyScale(std::optional<color::ScopeTransferTag> tag);

  UiStateBridge& store_;
  std::shared_ptr<const ScopeStoreIntents> intents_;
  std::function<void()> popOut_;
  ScopeUnitsSetting units_;
  ui::QELToggle* toggle_;
  ui::SettingRow* windowRow_;
  ui::KitButton* popOutButton_;
  ui::KitButton* resetButton_ = nullptr;
  std::vector<QWidget*> rows_;
  std::vector<std::pair<QString, std::vector<ui::SelectableButton*>>> choiceRows_;
};

}  // namespace qel::app
