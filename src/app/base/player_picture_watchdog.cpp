#include "app/base/player_picture_watchdog.hpp"

#include <variant>

namespace qel::app {

using transport::ProgrammePictureRecovery;
using transport::ProgrammeReconnectReason;
using transport::ProgrammeRelayTraffic;

PlayerPictureWatchdog::Orders PlayerPictureWatchdog::sample(std::uint64_t rendered, std::uint64_t decoded,
                                                            const ProgrammeRelayTraffic& traffic, double displayTime) {
  const bool pictureMoved = recovery_.rendered && (rendered != *recovery_.rendered || recovery_.decoded != decoded);
  // The receiver's check compares with the traffic of the sample before:
  // nothing the verdict rests on may have moved since.
  const std::optional<ProgrammeRelayTraffic> previous = recovery_.previousTraffic;
  const auto action = recovery_.check(rendered, decoded, traffic, displayTime);
  if (pictureMoved) probed_ = false;

  Orders orders;
  if (action) {
    if (const auto* reconnect = std::get_if<ProgrammePictureRecovery::Reconnect>(&*action)) {
      probe_.reset();
      orders.reconnect = Reconnect{reconnect->reason, previous.value_or(traffic)};
      return orders;
    }
    orders.requestKeyframe = true;
    if (!probed_) probe_ = SilenceProbe{.baseline = traffic, .due = displayTime + kSilentRelaySeconds};
    return orders;
  }

  // No stall (the picture moved, or a new connection), or the relay
  // answered: nothing to probe.
  if (!recovery_.requestedKeyframe || (probe_ && traffic != probe_->baseline)) probe_.reset();
  if (!probe_ || displayTime < probe_->due) return orders;
  orders.reconnect = Reconnect{ProgrammeReconnectReason::relaySilent, probe_->baseline};
  probe_.reset();
  probed_ = true;
  return orders;
}

}  // namespace qel::app
