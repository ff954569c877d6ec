#include "app/widgets/player_content_view.hpp"

#include <QtGui/QPalette>

namespace qel::app {

QWidget* makePlayerContentView(UiStateBridge& /*state*/, const PlayerIntents& /*intents*/, QWidget* parent) {
  auto* content = new QWidget(parent);
  content->setObjectName("PlayerContentView");
  content->setAutoFillBackground(true);
  QPalette dark = content->palette();
  dark.setColor(QPalette::Window, Qt::black);
  content->setPalette(dark);
  return content;
}

}  // namespace qel::app
