// The scopes' settings in the inspector's "Scopes" section. This form
// offers only the pop-out; the scope kinds, count and options come with the
// full form, which keeps this constructor.
//
// Threads: the GUI thread only; it reads the store through the bridge's
// snapshots.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>

namespace qel::ui {
class KitButton;
}

namespace qel::app {

class UiStateBridge;

class PlayerScopeSettingsDesktop : public QWidget {
  Q_OBJECT

 public:
  PlayerScopeSettingsDesktop(UiStateBridge& store, std::function<void()> popOut, QWidget* parent = nullptr);

  ui::KitButton& popOutButton() const { return *popOutButton_; }

 private:
  void apply();

  UiStateBridge& store_;
  std::function<void()> popOut_;
  ui::KitButton* popOutButton_;
};

}  // namespace qel::app
