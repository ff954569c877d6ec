/*
 * Builds a black top-level window around one scopes panel and keeps it in step with the store.
 * Each changed signal runs apply, which rereads the latest state, shows or hides the content and
 * may close the window. showEvent stores a request number that apply compares with the one in the
 * state, so the two together decide when closing is allowed.
 */
#include "app/widgets/scopes/player_scopes_window.hpp"

#include <QtWidgets/QVBoxLayout>
#include <algorithm>

#include "app/widgets/scopes/player_scope_panel.hpp"
#include "app/widgets/scopes/player_scope_tile.hpp"
#include "app/widgets/scopes/scope_window_events.hpp"
#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "ui/session/native_control_button.hpp"

namespace qel::app {

PlayerScopesWindow::PlayerScopesWindow(UiStateBridge& store, PlayerIntents intents,
                                       std::shared_ptr<platform::KeyValueStore> frames, QWidget* parent)
    : QWidget(parent, Qt::Window), store_(store), intents_(std::move(intents)) {
  setObjectName(kScopesWindowIdentifier);
  setWindowTitle("Scopes");
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  stack->setSpacing(kSpacing);
  returnButton_ = new ui::NativeControlButton("Return to player", ui::QELNativeControlButtonStyle{.selected = false});
  stack->addWidget(returnButton_, 0, Qt::AlignRight);
  panel_ = new PlayerScopePanel(store_, scopeStoreIntents(intents_), PlayerScopeArrangement::stacked, false, false,
                                std::nullopt, nullptr, nullptr);
  panel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  stack->addWidget(panel_, 1);
  connect(returnButton_, &QAbstractButton::clicked, this, [this] { intents_.endPopOut(false); });

  ScopeWindowEvents::make(this, intents_, std::move(frames));
  resize(kDefaultWidth, kDefaultHeight);
  connect(&store_, &UiStateBridge::changed, this, &PlayerScopesWindow::apply);
  // Connecting delivers no state by itself, so the one already held is applied here; the window is
  // still hidden, so this call cannot close it.
  apply();
}

void PlayerScopesWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  showTicket_ = intents_.requestSnapshot();
}

void PlayerScopesWindow::apply() {
  const auto& state = store_.latest();
  const bool owned = state && state->scopes.popOutOwner;
  returnButton_->setVisible(owned);
  panel_->setVisible(owned);
  // Without a state the size is that of one tile, 267 high; three tiles give 300 + 36 + 14 + 153 =
  // 503.
  const int tiles = state ? std::clamp(state->scopes.desktopCount, 1, 4) : 1;
  panel_->setMinimumSize(kPanelMinimumWidth, panelMinimumHeight(tiles));
  // With ticket 7, a state answering request 6 leaves an ownerless window open, and one answering
  // 7 or later closes it.
  const bool current = state && state->snapshotRequest >= showTicket_;
  if (!owned && current && isVisible()) close();
}

}  // namespace qel::app
