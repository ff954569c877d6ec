#include "app/widgets/scopes/player_scope_settings_desktop.hpp"

#include <QtWidgets/QVBoxLayout>

#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "ui/kit/kit_button.hpp"

namespace qel::app {

PlayerScopeSettingsDesktop::PlayerScopeSettingsDesktop(UiStateBridge& store, std::function<void()> popOut,
                                                       QWidget* parent)
    : QWidget(parent), store_(store), popOut_(std::move(popOut)), popOutButton_(new ui::KitButton) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->addWidget(popOutButton_, 0, Qt::AlignLeading);
  connect(popOutButton_, &QAbstractButton::clicked, this, [this] {
    if (popOut_) popOut_();
  });
  connect(&store_, &UiStateBridge::changed, this, [this] { apply(); });
  apply();
}

void PlayerScopeSettingsDesktop::apply() {
  const bool poppedOut = store_.latest() && store_.latest()->scopes.popOutOwner.has_value();
  popOutButton_->apply(poppedOut ? "Dock Scopes" : "Pop Out Scopes");
  popOutButton_->setEnabled(poppedOut || (store_.latest() && store_.latest()->scopes.enabled));
}

}  // namespace qel::app
