#include "app/window/update_channel_delegate.hpp"

#include <utility>

namespace qel::app {

UpdateChannelDelegate::UpdateChannelDelegate(std::shared_ptr<platform::KeyValueStore> defaults)
    : defaults_(std::move(defaults)) {}

std::set<std::string> UpdateChannelDelegate::allowedChannels(const services::UpdateController& /*updater*/) {
  if (defaults_ && defaults_->getBoolean(kGetBetaUpdatesKey).value_or(false)) {
    return {std::string(kBetaUpdateChannel)};
  }
  return {};
}

}  // namespace qel::app
