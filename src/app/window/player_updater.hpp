// The application's update controller and its channel delegate, made
// together on first use and kept for the life of the process. The
// controller starts at once.
//
// The feed's address is the one the program was started with, else the
// setting "updateFeedURL", else kDefaultUpdateFeedURL (a placeholder name
// that never resolves: a build without a feed of its own fails its checks
// plainly), read at every check; only an https address is ever fetched.
//
// Threads: made and destroyed on one thread; the controller's members from
// any (see services/update_controller.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/window/update_channel_delegate.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/storage/key_value_store.hpp"
#include "services/http_transport.hpp"
#include "services/update_controller.hpp"

namespace qel::app {

inline constexpr std::string_view kUpdateFeedURLKey = "updateFeedURL";
inline constexpr std::string_view kDefaultUpdateFeedURL = "https://updates.qel.example/player/feed.json";

struct PlayerUpdaterEnvironment {
  std::shared_ptr<platform::RunLoop> loop;  // where the controller runs
  std::shared_ptr<services::HttpTransport> transport;
  std::shared_ptr<platform::KeyValueStore> defaults;
  std::string currentVersion;  // empty: the build's version
  std::optional<std::string> feedURL;  // over the setting, for this run
};

class PlayerUpdater {
 public:
  explicit PlayerUpdater(PlayerUpdaterEnvironment environment);
  ~PlayerUpdater();
  PlayerUpdater(const PlayerUpdater&) = delete;
  PlayerUpdater& operator=(const PlayerUpdater&) = delete;

  // On a loop of its own ("qel.updates") with the HTTPS transport.
  static std::shared_ptr<PlayerUpdater> standard(std::shared_ptr<platform::KeyValueStore> defaults,
                                                 std::optional<std::string> feedURL = std::nullopt);

  const std::shared_ptr<services::UpdateController>& controller() const { return controller_; }
  const std::shared_ptr<UpdateChannelDelegate>& channelDelegate() const { return channelDelegate_; }

 private:
  std::shared_ptr<platform::RunLoop> loop_;  // first in, last out: outlives the controller
  std::shared_ptr<UpdateChannelDelegate> channelDelegate_;
  std::shared_ptr<services::UpdateController> controller_;
};

}  // namespace qel::app
