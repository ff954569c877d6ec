#include "platform/display/display_tick_source.hpp"

namespace qel::platform {

std::string_view description(DisplayTickError error) {
  switch (error) {
    case DisplayTickError::noSuchDisplay: return "no such display";
    case DisplayTickError::unavailable: return "display refresh ticks are unavailable";
    case DisplayTickError::startFailed: return "display refresh ticks could not be started";
    case DisplayTickError::stopFailed: return "display refresh ticks could not be stopped";
    case DisplayTickError::retargetFailed: return "display refresh ticks could not follow the display";
  }
  return "unknown display tick error";
}

std::expected<std::shared_ptr<DisplayTickSource>, DisplayTickError> UnavailableDisplayTickSourceFactory::create(
    std::optional<DisplayId>) {
  return std::unexpected(DisplayTickError::unavailable);
}

}  // namespace qel::platform
