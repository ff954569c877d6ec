#include "app/widgets/scopes/player_scope_panel.hpp"

#include <QtGui/QPainter>
#include <algorithm>

#include "app/widgets/bridge/ui_state_bridge.hpp"

namespace qel::app {

namespace {
constexpr int kTileSpacing = 18;
}

PlayerScopePanel::PlayerScopePanel(UiStateBridge& store, PlayerScopeArrangement arrangement, bool /*compact*/,
                                   bool /*roomForSecond*/, std::optional<std::vector<int>> visibleSlots,
                                   std::function<void()> /*popOut*/, std::function<void(int)> /*floatAction*/,
                                   QWidget* parent)
    : QWidget(parent), store_(store), arrangement_(arrangement), visibleSlots_(std::move(visibleSlots)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  connect(&store_, &UiStateBridge::changed, this, &PlayerScopePanel::apply);
  apply();
}

void PlayerScopePanel::apply() {
  const auto& state = store_.latest();
  int count = state ? std::clamp(state->scopes.desktopCount, 1, 4) : 1;
  if (visibleSlots_) count = std::clamp(static_cast<int>(visibleSlots_->size()), 1, count);
  if (count == tileCount_) return;
  tileCount_ = count;
  update();
}

void PlayerScopePanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  painter.setPen(QColor(255, 255, 255, 40));
  const int n = tileCount_;
  const bool stacked = arrangement_ == PlayerScopeArrangement::stacked;
  const int along = stacked ? height() : width();
  const int tile = std::max(1, (along - kTileSpacing * (n - 1)) / n);
  for (int i = 0; i < n; ++i) {
    const int offset = i * (tile + kTileSpacing);
    const QRect r = stacked ? QRect(0, offset, width() - 1, tile - 1) : QRect(offset, 0, tile - 1, height() - 1);
    painter.drawRoundedRect(r, 6, 6);
  }
}

}  // namespace qel::app
