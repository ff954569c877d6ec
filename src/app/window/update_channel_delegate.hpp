// Opts the viewer into the beta channel when the persisted setting
// "getBetaUpdates" says so. The setting is read at every question, so a
// change takes effect at the next check.
//
// Threads: any (the store is thread-safe; the delegate keeps no state).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/storage/key_value_store.hpp"
#include "services/update_controller.hpp"

namespace qel::app {

inline constexpr std::string_view kGetBetaUpdatesKey = "getBetaUpdates";
inline constexpr std::string_view kBetaUpdateChannel = "beta";

class UpdateChannelDelegate final : public services::UpdaterDelegate {
 public:
  explicit UpdateChannelDelegate(std::shared_ptr<platform::KeyValueStore> defaults);

  // {"beta"} when "getBetaUpdates" is true; otherwise (absent, false or not
  // a boolean) none.
  std::set<std::string> allowedChannels(const services::UpdateController& updater) override;

 private:
  std::shared_ptr<platform::KeyValueStore> defaults_;
};

}  // namespace qel::app
