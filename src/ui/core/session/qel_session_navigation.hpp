// The selected inspector pane, observable: absent at creation, held until
// changed, persisted nowhere.
//
// Threads: the GUI thread only.
#pragma once

#include <optional>
#include <string>

#include "platform/runtime/published.hpp"

namespace qel::ui {

class QELSessionNavigation {
 public:
  platform::Published<std::optional<std::string>> pane{std::nullopt};
};

}  // namespace qel::ui
