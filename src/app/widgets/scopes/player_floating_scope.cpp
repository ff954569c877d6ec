#include "app/widgets/scopes/player_floating_scope.hpp"

#include <QtGui/QPainter>
#include <algorithm>

namespace qel::app {

PlayerFloatingScope::PlayerFloatingScope(int slot, QRect bounds, QWidget* parent) : QWidget(parent), slot_(slot) {
  setObjectName("PlayerFloatingScope");
  apply(bounds);
}

void PlayerFloatingScope::apply(QRect bounds) {
  bounds_ = bounds;
  setGeometry(bounds.x(), bounds.y(), std::min(kTileWidth, bounds.width()), std::min(kTileHeight, bounds.height()));
}

void PlayerFloatingScope::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0, 0, 0, 200));
  painter.setPen(QColor(255, 255, 255, 30));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace qel::app
