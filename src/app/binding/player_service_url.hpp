// The service's base URL the program starts with: the command line's,
// else the standard store's setting, else the view model's default.
#pragma once

#include <optional>
#include <string>

namespace qel::platform {
class KeyValueStore;
}

namespace qel::app {

// The standard store's key of the service's base URL (text).
inline constexpr const char* kServiceURLSettingKey = "player.serviceURL";

// An empty setting counts as none.
std::string playerServiceURL(const std::optional<std::string>& option, const platform::KeyValueStore* defaults);

}  // namespace qel::app
