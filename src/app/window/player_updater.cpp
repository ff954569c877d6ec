/*
 * Assembles an update controller on a given loop and takes the two down in a fixed order. The
 * controller receives the feed address as a callable, so a changed setting takes effect without
 * rebuilding anything. standard fills in the usual loop and transport, while a caller with other
 * needs passes its own environment to the constructor.
 */
#include "app/window/player_updater.hpp"

#include <utility>

#include "app/window/player_version.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "services/curl_http_transport.hpp"

namespace qel::app {

PlayerUpdater::PlayerUpdater(PlayerUpdaterEnvironment environment)
    : loop_(std::move(environment.loop)),
      channelDelegate_(std::make_shared<UpdateChannelDelegate>(environment.defaults)) {
  // Captures its own copies of the store pointer and the given address, so it does not depend on
  // this object's lifetime. A given address wins over a stored one, and the default applies only
  // where no text is stored.
  auto readFeedURL = [defaults = environment.defaults, given = std::move(environment.feedURL)] {
    if (given) return *given;
    const auto configured = defaults ? defaults->getText(kUpdateFeedURLKey) : std::nullopt;
    return configured.value_or(std::string(kDefaultUpdateFeedURL));
  };
  // The controller gets the loop as a raw pointer, so loop_ has to outlive it.
  controller_ = services::UpdateController::create({.loop = loop_.get(),
                                                    .transport = std::move(environment.transport),
                                                    .currentVersion = environment.currentVersion.empty()
                                                                          ? std::string(playerVersion())
                                                                          : std::move(environment.currentVersion),
                                                    .feedURL = std::move(readFeedURL),
                                                    .delegate = channelDelegate_,
                                                    .startingUpdater = true});
}

PlayerUpdater::~PlayerUpdater() {
  // The controller goes first: its check is cancelled on the loop, which
  // then drains before it goes.
  controller_.reset();
  // Drops this object's share; the loop itself ends here only if nobody else holds it.
  loop_.reset();
}

std::shared_ptr<PlayerUpdater> PlayerUpdater::standard(std::shared_ptr<platform::KeyValueStore> defaults,
                                                      std::optional<std::string> feedURL) {
  // The empty currentVersion makes the constructor use playerVersion().
  return std::make_shared<PlayerUpdater>(
      PlayerUpdaterEnvironment{.loop = std::make_shared<platform::SerialQueue>("qel.updates"),
                               .transport = std::make_shared<services::CurlHttpTransport>(),
                               .defaults = std::move(defaults),
                               .currentVersion = {},
                               .feedURL = std::move(feedURL)});
}

}  // namespace qel::app
