/*
 * Returns the version text the build defines as QEL_PLAYER_VERSION.
 */
#include "app/window/player_version.hpp"

namespace qel::app {

std::string_view playerVersion() { return QEL_PLAYER_VERSION; }

}  // namespace qel::app
