/*
 * Picks one base URL from three ranked sources and returns it as a copy.
 */
#include "app/binding/player_service_url.hpp"

#include "app/base/player_settings.hpp"
#include "platform/storage/key_value_store.hpp"

namespace qel::app {

std::string playerServiceURL(const std::optional<std::string>& option, const platform::KeyValueStore* defaults) {
  // A given option wins even when its text is empty; the store is then not read.
  if (option) return *option;
  if (defaults != nullptr) {
    if (auto setting = defaults->getText(kServiceURLSettingKey); setting && !setting->empty()) return *setting;
  }
  return std::string(kDefaultAPIBaseURL);
}

}  // namespace qel::app
