#include "app/widgets/player_content_view.hpp"

#include "ui/core/session/session_layout_values.hpp"
#include "ui/session/qel_native_session_layout.hpp"

namespace qel::app {

QWidget* makePlayerContentView(UiStateBridge& /*state*/, const PlayerIntents& /*intents*/,
                               ui::QELNativeWindowState& windowState, QWidget* parent) {
  ui::SessionLayoutValues values;
  values.app = "QEL Player";
  values.windowState = &windowState;
  auto* content = new ui::QELNativeSessionLayout(values, new QWidget, new QWidget, new QWidget, new QWidget, parent);
  content->setObjectName("PlayerContentView");
  return content;
}

}  // namespace qel::app
